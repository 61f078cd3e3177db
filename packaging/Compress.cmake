# Run by CPack on the staged files before the packages are made: Debian
# ships man pages and changelogs compressed with gzip -9n (no name, no time
# stamp, so that the same build gives the same bytes).
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
list(FILTER staged INCLUDE REGEX "/share/man/man[1-9]/[^/]+\\.[1-9]$|/share/doc/[^/]+/changelog$")
foreach(file IN LISTS staged)
    execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "gzip could not compress the staged file ${file}")
    endif()
endforeach()
