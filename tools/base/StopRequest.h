#pragma once

#include <chrono>
#include <functional>

namespace moxel::base {

/// How a long run of the tools' libraries (a recording, a play, the bridge)
/// is ended from outside: by the tool's SIGINT and SIGTERM (StopSignal), by
/// a test at will.
class StopRequest
{
public:
    virtual ~StopRequest() = default;

    /// Whether the run was asked to end.
    virtual bool requested() const = 0;

    /// Waits until the run is asked to end, `done` (when given, looked at
    /// whenever the wait wakes) turns true, or `deadline`; true unless it
    /// was the deadline that ended the wait.
    virtual bool wait_until(std::chrono::steady_clock::time_point deadline,
                            const std::function<bool()>& done = {}) = 0;
};

}  // namespace moxel::base
