#include "StopSignal.h"

#include "common/ThreadName.h"

#include <csignal>
#include <cstdlib>
#include <pthread.h>
#include <thread>

namespace moxel::tool {
namespace {

sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    return set;
}

/// Ends the process by `signal`, as its default action does.
[[noreturn]] void die_by(int signal)
{
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    std::abort();
}

}  // namespace

StopSignal::StopSignal()
{
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    waiter_ = std::thread([this, set] {
        for (bool first = true;;)
        {
            int signal = 0;
            sigwait(&set, &signal);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (closing_)
                {
                    return;
                }
                if (signal == SIGUSR1)
                {
                    if (!user_signal_)
                    {
                        die_by(signal);
                    }
                    user_signal_();
                    continue;
                }
                signalled_ = true;
                stopped_ = true;
                ++wakeups_;
            }
            changed_.notify_all();
            if (!first)
            {
                // A second signal ends the tool at once, as the signal does
                // by default: the command has not ended on the first one
                // (its thread is held in a call that does not return, such
                // as a write to a pipe that no one reads).
                die_by(signal);
            }
            first = false;
        }
    });
    moxel::detail::name_thread(waiter_, "mx-signal");
}

StopSignal::~StopSignal()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    // The waiter is in sigwait unless a signal came: one aimed at that thread
    // alone ends its wait (the signal is blocked everywhere else).
    pthread_kill(waiter_.native_handle(), SIGTERM);
    waiter_.join();
}

void StopSignal::on_user_signal(std::function<void()> asked)
{
    std::lock_guard<std::mutex> lock(mutex_);
    user_signal_ = std::move(asked);
}

void StopSignal::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        ++wakeups_;
    }
    changed_.notify_all();
}

void StopSignal::notify()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++wakeups_;
    }
    changed_.notify_all();
}

bool StopSignal::wait_until(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done)
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (bool last_look = false;;)
    {
        if (stopped_)
        {
            return true;
        }
        const uint64_t seen = wakeups_;
        if (done)
        {
            // Asked without our lock: `done` may wait for a lock of the
            // command's that a thread held in a write keeps, and the signal
            // thread must still take a second signal meanwhile.
            lock.unlock();
            const bool finished = done();
            lock.lock();
            if (finished || stopped_)
            {
                return true;
            }
        }
        if (last_look)
        {
            return false;
        }
        // A wake-up that came while `done` was asked is looked at again at once.
        if (wakeups_ == seen && changed_.wait_until(lock, deadline) == std::cv_status::timeout)
        {
            last_look = true;
        }
    }
}

bool StopSignal::signalled() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return signalled_;
}

}  // namespace moxel::tool
