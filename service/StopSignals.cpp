#include "StopSignals.h"

#include <cerrno>
#include <csignal>
#include <system_error>

#include <pthread.h>
#include <sys/signalfd.h>

int VeskS_take_stop_signals()
{
    sigset_t taken;
    sigemptyset(&taken);
    for (const int stop_signal : {SIGINT, SIGTERM})
    {
        struct sigaction action = {};
        if (sigaction(stop_signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN)
        {
            // Blocked, it would be kept pending and read like any other.
            continue;
        }
        sigaddset(&taken, stop_signal);
    }
    if (const int error = pthread_sigmask(SIG_BLOCK, &taken, nullptr); error != 0)
    {
        throw std::system_error(error, std::generic_category(), "cannot block SIGINT and SIGTERM for the service's stop");
    }
    const int descriptor = signalfd(-1, &taken, SFD_CLOEXEC);
    if (descriptor < 0)
    {
        throw std::system_error(errno, std::generic_category(),
                                "cannot make the descriptor the service's loop waits on for SIGINT and SIGTERM");
    }
    return descriptor;
}
