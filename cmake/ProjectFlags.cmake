# Warning and sanitizer flags shared by every target of the project.
option(MOXEL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(MOXEL_SANITIZE_THREAD "Build with ThreadSanitizer" OFF)
option(MOXEL_WERROR "Treat compiler warnings as errors" OFF)
if(MOXEL_SANITIZE AND MOXEL_SANITIZE_THREAD)
    message(FATAL_ERROR "MOXEL_SANITIZE and MOXEL_SANITIZE_THREAD exclude each other: use two build folders")
endif()

function(moxel_apply_flags target)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    if(MOXEL_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
    if(MOXEL_SANITIZE)
        # GCC 12 reports false maybe-uninitialized warnings inside libstdc++
        # (std::regex) when sanitizers instrument it.
        target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer
            -fno-sanitize-recover=undefined -Wno-maybe-uninitialized)
        target_link_options(${target} PRIVATE -fsanitize=address,undefined)
        get_target_property(type ${target} TYPE)
        if(type STREQUAL "EXECUTABLE")
            target_sources(${target} PRIVATE "${PROJECT_SOURCE_DIR}/cmake/SanitizerDefaults.cpp")
        endif()
    endif()
    if(MOXEL_SANITIZE_THREAD)
        target_compile_options(${target} PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
        target_link_options(${target} PRIVATE -fsanitize=thread)
    endif()
endfunction()

# Fast DDS keeps one log per process, and each copy of the client installs its
# own consumer there: a program that linked both libmoxel and the internal
# library would hold two clients that silence each other. Checked for every
# program of the project once all targets are known.
function(moxel_check_one_client_per_program)
    set(directories "${PROJECT_SOURCE_DIR}")
    while(directories)
        list(POP_FRONT directories directory)
        get_property(targets DIRECTORY "${directory}" PROPERTY BUILDSYSTEM_TARGETS)
        foreach(target IN LISTS targets)
            get_target_property(type ${target} TYPE)
            if(type STREQUAL "EXECUTABLE" OR type STREQUAL "SHARED_LIBRARY")
                get_target_property(libraries ${target} LINK_LIBRARIES)
                if(("moxel" IN_LIST libraries OR "moxel::moxel" IN_LIST libraries) AND "moxel_internal" IN_LIST libraries)
                    message(FATAL_ERROR "${target} links both libmoxel and moxel_internal: one of them holds the client")
                endif()
            endif()
        endforeach()
        get_property(subdirectories DIRECTORY "${directory}" PROPERTY SUBDIRECTORIES)
        list(APPEND directories ${subdirectories})
    endwhile()
endfunction()
