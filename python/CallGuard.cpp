#include "CallGuard.h"

#include <stdexcept>

namespace moxel_python {

CallGuard::Use CallGuard::use()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (ending_)
    {
        throw std::runtime_error("the client is closed");
    }
    ++running_;
    return Use(*this);
}

void CallGuard::leave()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --running_;
    }
    changed_.notify_all();
}

bool CallGuard::ending() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ending_;
}

bool CallGuard::begin_end()
{
    std::lock_guard<std::mutex> lock(mutex_);
    const bool first = !ending_;
    ending_ = true;
    return first;
}

bool CallGuard::wait_for_calls(Clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return wait_until(changed_, lock, deadline, [this] { return running_ == 0; });
}

void CallGuard::mark_ended()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
    }
    changed_.notify_all();
}

bool CallGuard::wait_ended(Clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return wait_until(changed_, lock, deadline, [this] { return ended_; });
}

bool CallGuard::ended() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
}

}  // namespace moxel_python
