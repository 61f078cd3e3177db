#!/usr/bin/env bash
# Builds the Debian packages in build/packages/: the project configured for
# /usr in build-package/ (or $MOXEL_PACKAGE_BUILD_DIR; no tests, no
# benchmark, no RPATH), then CPack. Extra arguments go to cmake's configure
# step. Needs the tools build's packages (scripts/install-deps.sh tools).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${MOXEL_PACKAGE_BUILD_DIR:-$root/build-package}"
output_dir="${MOXEL_PACKAGE_DIR:-$root/build/packages}"
# dpkg-buildflags maps the working folder out of the debug information.
cd "$root"
# Debian's own build flags, every hardening option on (as dpkg-buildflags
# gives them to any Debian package).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags="$(dpkg-buildflags --get LDFLAGS)"
cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_SKIP_INSTALL_RPATH=ON -DMOXEL_BUILD_TESTS=OFF -DMOXEL_BUILD_BENCH=OFF \
    "-DCMAKE_CXX_FLAGS=$cxxflags" "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" \
    "-DCMAKE_SHARED_LINKER_FLAGS=$ldflags" "-DCMAKE_MODULE_LINKER_FLAGS=$ldflags" "$@"
cmake --build "$build_dir" -j "$(nproc)"
mkdir -p "$output_dir"
rm -f "$output_dir"/*.deb
(cd "$build_dir" && cpack -G DEB -B "$build_dir/cpack")
cp "$build_dir"/cpack/*.deb "$output_dir"/
ls -l "$output_dir"/*.deb
