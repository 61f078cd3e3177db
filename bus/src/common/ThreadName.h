#pragma once

#include <cstddef>
#include <thread>

namespace moxel::detail {

/// The name of one of the client's threads ("mx-deliver"): a string literal
/// of 15 characters at most, which is what Linux keeps of a thread's name.
/// docs/library.md tables every one of them.
class ThreadName
{
public:
    template <std::size_t N>
    constexpr ThreadName(const char (&name)[N]) : text_(name)  // implicit: a literal is its name
    {
        static_assert(N <= 16, "Linux keeps 15 characters of a thread's name");
    }

    const char* text() const { return text_; }

private:
    const char* text_;
};

/// Names `thread`, for `top -H`, `ps -L`, debuggers and core dumps
/// (/proc/PID/task/TID/comm). Its starter names it as soon as it exists, so
/// that once the starter goes on no one sees it under the starter's name
/// (which a new thread takes over from the thread that starts it).
void name_thread(std::thread& thread, ThreadName name);

/// Names the calling thread, for a thread whose starter cannot (std::async's).
void name_this_thread(ThreadName name);

/// While it lives, a client thread that calls Fast DDS to start a
/// participant carries the program's name instead of its own. Fast DDS
/// 2.9.1 names none of its threads, and Linux gives a new thread the name of
/// the thread that starts it: a client made inside a callback would
/// otherwise have receive and event threads that pass for "mx-deliver" or
/// "mx-log". Other threads (the program's own) are left as they are.
class ProgramNameForFastddsThreads
{
public:
    ProgramNameForFastddsThreads();
    ~ProgramNameForFastddsThreads();

    ProgramNameForFastddsThreads(const ProgramNameForFastddsThreads&) = delete;
    ProgramNameForFastddsThreads& operator=(const ProgramNameForFastddsThreads&) = delete;

private:
    char own_name_[16] = {};
    bool lent_ = false;
};

}  // namespace moxel::detail
