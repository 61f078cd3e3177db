#include "CallbackGate.h"

#include "PythonThreads.h"

namespace moxel_python {

bool CallbackGate::enter()
{
    // exit_begun() is read under the lock that wait_for_calls() takes after
    // the exit hook set it: a call either counts or sees it.
    std::lock_guard<std::mutex> lock(mutex_);
    if (refused_ || exit_begun())
    {
        return false;
    }
    ++running_;
    return true;
}

void CallbackGate::leave()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --running_;
    }
    changed_.notify_all();
}

void CallbackGate::refuse()
{
    std::lock_guard<std::mutex> lock(mutex_);
    refused_ = true;
}

bool CallbackGate::wait_for_calls(Clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return wait_until(changed_, lock, deadline, [this] { return running_ == 0; });
}

}  // namespace moxel_python
