#pragma once

#include "common/ThreadName.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace moxel::detail {

/// Runs `work` every `period` on a thread of its own, named `name`, until
/// destroyed; the destructor waits for a run in progress.
class PeriodicTask
{
public:
    PeriodicTask(ThreadName name, std::chrono::milliseconds period, std::function<void()> work)
        : thread_([this, period, work = std::move(work)] {
            std::unique_lock<std::mutex> lock(mutex_);
            while (!stopping_)
            {
                if (changed_.wait_for(lock, period, [this] { return stopping_; }))
                {
                    return;
                }
                lock.unlock();
                work();
                lock.lock();
            }
        })
    {
        name_thread(thread_, name);
    }

    ~PeriodicTask()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    PeriodicTask(const PeriodicTask&) = delete;
    PeriodicTask& operator=(const PeriodicTask&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace moxel::detail
