#include "StopSignal.h"

#include <csignal>
#include <pthread.h>
#include <thread>

namespace moxel_tool {
namespace {

sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

StopSignal::StopSignal()
{
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([this, set] {
        int signal = 0;
        sigwait(&set, &signal);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            signalled_ = true;
            stopped_ = true;
        }
        changed_.notify_all();
    }).detach();
}

StopSignal::~StopSignal() = default;

void StopSignal::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    changed_.notify_all();
}

void StopSignal::notify()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
    }
    changed_.notify_all();
}

bool StopSignal::wait_until(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return stopped_ || (done && done()); });
}

bool StopSignal::signalled() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return signalled_;
}

}  // namespace moxel_tool
