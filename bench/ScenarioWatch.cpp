#include "ScenarioWatch.h"

namespace moxel_bench {

ScenarioWatch::ScenarioWatch(std::chrono::seconds bound)
    : bound_(bound), current_bound_(bound), thread_([this] { watch(); })
{
}

ScenarioWatch::~ScenarioWatch()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void ScenarioWatch::on_overrun(std::function<void(const std::string&)> action)
{
    std::lock_guard<std::mutex> lock(mutex_);
    action_ = std::move(action);
}

void ScenarioWatch::begin(const std::string&, std::function<void()> say, std::optional<std::chrono::seconds> bound)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        say_ = std::move(say);
        current_bound_ = bound.value_or(bound_);
        deadline_ = Clock::now() + current_bound_;
    }
    changed_.notify_all();
}

void ScenarioWatch::end()
{
    std::lock_guard<std::mutex> lock(mutex_);
    deadline_.reset();
}

void ScenarioWatch::keep(std::string json)
{
    std::lock_guard<std::mutex> lock(mutex_);
    kept_ = std::move(json);
}

void ScenarioWatch::watch()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_)
    {
        if (!deadline_)
        {
            changed_.wait(lock);
            continue;
        }
        if (Clock::now() < *deadline_)
        {
            changed_.wait_until(lock, *deadline_);
            continue;
        }
        if (say_)
        {
            say_();
        }
        if (action_)
        {
            action_(kept_);
        }
        deadline_.reset();
    }
}

}  // namespace moxel_bench
