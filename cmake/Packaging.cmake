# Debian packages of the install to /usr (bash scripts/package.sh): CPack's
# DEB generator with one package per install component:
#   lib      libmoxel0      the shared library
#   dev      libmoxel-dev   headers, CMake package, the wire type's IDL
#   tools    moxel-tools    the moxel tool, man pages, completion, profiles, bus page
#   python   python3-moxel  the Python module
#   service  vesk-service   vesk_service, its systemd unit and /etc/default file
# Each gets the copyright and changelog Debian expects in /usr/share/doc/PKG.
set(moxel_packaging "${PROJECT_SOURCE_DIR}/packaging")
set(moxel_package_version "${PROJECT_VERSION}")

set(moxel_packages lib:libmoxel0 dev:libmoxel-dev service:vesk-service)
if(MOXEL_BUILD_TOOLS)
    list(APPEND moxel_packages tools:moxel-tools)
endif()
if(MOXEL_BUILD_PYTHON)
    list(APPEND moxel_packages python:python3-moxel)
endif()

set(CPACK_COMPONENTS_ALL)
foreach(entry IN LISTS moxel_packages)
    string(REPLACE ":" ";" entry "${entry}")
    list(GET entry 0 component)
    list(GET entry 1 package)
    string(TOUPPER "${component}" upper)
    list(APPEND CPACK_COMPONENTS_ALL "${component}")
    set(CPACK_DEBIAN_${upper}_PACKAGE_NAME "${package}")
    set(CPACK_DEBIAN_${upper}_FILE_NAME "${package}_${moxel_package_version}_amd64.deb")
    install(FILES "${moxel_packaging}/copyright" "${moxel_packaging}/changelog"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

# The service's unit, its settings (a conffile) and its man page.
install(FILES "${PROJECT_SOURCE_DIR}/service/systemd/vesk-service.service"
    DESTINATION lib/systemd/system COMPONENT service)
install(FILES "${PROJECT_SOURCE_DIR}/service/systemd/vesk-service.default"
    DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default RENAME vesk-service COMPONENT service)
install(FILES "${moxel_packaging}/vesk_service.1" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT service)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME moxel)
set(CPACK_PACKAGE_VERSION "${moxel_package_version}")
set(CPACK_PACKAGE_CONTACT "moxel maintainers <maintainers@users.noreply.c-seed-7eeda99e.example>")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_PACKAGE_SOURCE moxel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Where dpkg-shlibdeps finds libmoxel.so.0 for the programs linked to it;
# the dependency on libmoxel0 itself is declared below, to the same version.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${PROJECT_BINARY_DIR}/bus")
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS "${moxel_packaging}/Compress.cmake")
set(libmoxel_exactly "libmoxel0 (= ${moxel_package_version})")

set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
# The shlibs file names libmoxel0 at this very version: the library has no
# symbols file, so a program built against it needs the same release.
# Written here rather than by CPack, which would look for a soname in the
# Python module too and warn that it has none.
file(WRITE "${PROJECT_BINARY_DIR}/packaging/libmoxel0/shlibs"
    "libmoxel ${PROJECT_VERSION_MAJOR} libmoxel0 (= ${moxel_package_version})\n")
# dpkg's ldconfig trigger, not the postinst and postrm that CPack would
# write to call ldconfig itself.
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA "${PROJECT_BINARY_DIR}/packaging/libmoxel0/shlibs"
    "${moxel_packaging}/libmoxel0/triggers"
    "${moxel_packaging}/libmoxel0/postinst" "${moxel_packaging}/libmoxel0/postrm")
install(FILES "${moxel_packaging}/libmoxel0/lintian-overrides" DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
    RENAME libmoxel0 COMPONENT lib)
set(CPACK_COMPONENT_LIB_DESCRIPTION "moxel message bus client library
The moxel client over Fast DDS: publish and subscribe to the Command and
Telemetry topics, with content filters and the secure bus.
This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The public headers stand alone (the client hides Fast DDS behind them).
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${libmoxel_exactly}")
set(CPACK_DEBIAN_DEV_PACKAGE_ARCHITECTURE amd64)
set(CPACK_COMPONENT_DEV_DESCRIPTION "moxel message bus client library (development files)
The headers of the moxel client, its CMake package (find_package(moxel))
and the IDL of the wire type.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "moxel message bus command-line tool
moxel watches and drives the bus: echo, send, list, info, stats, record,
play and cat, the bridge to Foxglove and the bus page, and the keys and
permissions of a secure bus. With its man pages, bash completion and the
Fast DDS profiles for buses across hosts.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "${libmoxel_exactly}, python3 (>= 3.11~), python3 (<< 3.12)")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "moxel message bus client library (Python 3)
import moxel: the same client for Python scripts, over the shared library:
publishers and subscriptions, waits and counts, a survey of the bus, and
the client's errors as Python exceptions.")
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA "${moxel_packaging}/python3-moxel/prerm")

set(CPACK_DEBIAN_SERVICE_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS "${libmoxel_exactly}")
# The maintainer scripts of the unit, as dh_installsystemd would write them
# for a unit that is neither enabled nor started on installation: the purge
# removes the links of `systemctl enable`, a removal stops the service.
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA "${moxel_packaging}/vesk-service/conffiles"
    "${moxel_packaging}/vesk-service/postinst" "${moxel_packaging}/vesk-service/prerm"
    "${moxel_packaging}/vesk-service/postrm")
set(CPACK_COMPONENT_SERVICE_DESCRIPTION "Vesk service on the moxel message bus
vesk_service publishes a command every 3 seconds and reports each command
and telemetry message addressed to it; run by systemd as
vesk-service.service under a user made for each run.")

include(CPack)
