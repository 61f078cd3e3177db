#pragma once

#include <mutex>
#include <string>

#include "Moxel.h"

namespace moxel::detail {

/// The client's `log` function, called one line at a time from any thread.
/// A log function that throws loses its line, never the caller's work.
class LogSink
{
public:
    explicit LogSink(Moxel::LogFunction function) : function_(std::move(function)) {}

    void operator()(const std::string& line) const noexcept
    {
        std::lock_guard<std::mutex> lock(mutex_);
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

private:
    Moxel::LogFunction function_;
    mutable std::mutex mutex_;
};

}  // namespace moxel::detail
