#include "common/ThreadName.h"

#include <cstdio>
#include <cstring>
#include <pthread.h>

namespace moxel::detail {
namespace {

constexpr const char* client_prefix = "mx-";

}  // namespace

void name_thread(std::thread& thread, ThreadName name)
{
    pthread_setname_np(thread.native_handle(), name.text());
}

void name_this_thread(ThreadName name)
{
    pthread_setname_np(pthread_self(), name.text());
}

ProgramNameForFastddsThreads::ProgramNameForFastddsThreads()
{
    if (pthread_getname_np(pthread_self(), own_name_, sizeof own_name_) != 0 ||
        std::strncmp(own_name_, client_prefix, std::strlen(client_prefix)) != 0)
    {
        return;
    }
    // The process's name is its first thread's.
    char program[16] = {};
    if (std::FILE* comm = std::fopen("/proc/self/comm", "re"))
    {
        if (std::fgets(program, sizeof program, comm) != nullptr)
        {
            program[std::strcspn(program, "\n")] = '\0';
            lent_ = pthread_setname_np(pthread_self(), program) == 0;
        }
        std::fclose(comm);
    }
}

ProgramNameForFastddsThreads::~ProgramNameForFastddsThreads()
{
    if (lent_)
    {
        pthread_setname_np(pthread_self(), own_name_);
    }
}

}  // namespace moxel::detail
