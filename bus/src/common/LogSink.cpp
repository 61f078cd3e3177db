#include "common/LogSink.h"

#include "common/ThreadName.h"

namespace moxel::detail {

LogSink::LogSink(moxel::LogFunction function)
    : function_(std::move(function)), thread_([this] { write_until_stopped(); })
{
    name_thread(thread_, "mx-log");
}

LogSink::~LogSink()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // What was held back for `open` is written all the same.
        for (auto& line : held_)
        {
            queue_.push_back(std::move(line));
        }
        held_.clear();
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void LogSink::operator()(const std::string& line) const noexcept
{
    try
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!open_)
        {
            held_.push_back(line);
            return;
        }
        if (queue_.size() >= max_queued)
        {
            ++lost_;
            return;
        }
        queue_.push_back(line);
        ++logged_;
    }
    catch (...)
    {
        return;
    }
    changed_.notify_all();
}

void LogSink::open(const std::string& first_line) noexcept
{
    try
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(first_line);
        for (auto& line : held_)
        {
            queue_.push_back(std::move(line));
        }
        logged_ += 1 + held_.size();
        held_.clear();
        open_ = true;
    }
    catch (...)
    {
    }
    changed_.notify_all();
}

void LogSink::flush() const
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (on_log_thread())
    {
        return;
    }
    const uint64_t target = logged_;
    changed_.wait(lock, [&] { return written_ >= target; });
}

void LogSink::write_until_stopped()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;)
    {
        changed_.wait(lock, [this] { return !queue_.empty() || stopping_; });
        if (queue_.empty())
        {
            return;
        }
        std::string line = std::move(queue_.front());
        queue_.pop_front();
        const std::size_t lost = lost_;
        lost_ = 0;
        lock.unlock();
        call(line);
        if (lost > 0)
        {
            call("moxel: " + std::to_string(lost) + " log line(s) were dropped: the log function did not keep up");
        }
        lock.lock();
        ++written_;
        changed_.notify_all();
    }
}

void LogSink::call(const std::string& line) const noexcept
{
    try
    {
        if (function_)
        {
            function_(line);
        }
    }
    catch (...)
    {
    }
}

}  // namespace moxel::detail
