// Sanitizer settings built into every program of a sanitized build, so that
// the processes the tests start have them too.
//
// Fast DDS 2.9.1 deletes some of its own objects through a base of another
// size (new-delete-type-mismatch inside libfastrtps), and keeps process-wide
// singletons alive until exit; both are its own, not this project's.
extern "C" const char* __asan_default_options()
{
    return "new_delete_type_mismatch=0:detect_leaks=1";
}

extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfastrtps.so\nleak:libfastcdr.so\n";
}

extern "C" const char* __ubsan_default_options()
{
    return "print_stacktrace=1:halt_on_error=1";
}
