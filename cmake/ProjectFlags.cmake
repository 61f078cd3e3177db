# Warning and sanitizer flags shared by every target of the project.
option(MOXEL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

function(moxel_apply_flags target)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    if(MOXEL_SANITIZE)
        target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer)
        target_link_options(${target} PRIVATE -fsanitize=address,undefined)
    endif()
endfunction()
