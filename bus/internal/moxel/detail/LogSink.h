#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "moxel/Moxel.h"

namespace moxel::detail {

/// The client's `log` function, called one line at a time from any thread.
/// A log function that throws loses its line, never the caller's work.
///
/// Lines logged before `open` are held back, so that the line `open` writes
/// comes first.
class LogSink
{
public:
    explicit LogSink(Moxel::LogFunction function) : function_(std::move(function)) {}

    void operator()(const std::string& line) const noexcept
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!open_)
        {
            held_.push_back(line);
            return;
        }
        call(line);
    }

    /// Writes `first_line`, then every line held back until now.
    void open(const std::string& first_line) noexcept
    {
        std::lock_guard<std::mutex> lock(mutex_);
        call(first_line);
        for (const auto& line : held_)
        {
            call(line);
        }
        held_.clear();
        open_ = true;
    }

private:
    void call(const std::string& line) const noexcept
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

    Moxel::LogFunction function_;
    mutable std::mutex mutex_;
    mutable std::vector<std::string> held_;
    bool open_ = false;
};

}  // namespace moxel::detail
