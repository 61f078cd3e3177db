#pragma once

#include "moxel/Types.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace moxel::detail {

/// The client's `log` function, behind a queue and a thread of its own (the
/// client's log thread): any thread may log a line at any moment, under any
/// lock, and the user's function runs on the log thread alone, one line at
/// a time, in the order the lines were logged, with no lock of the client
/// held. So a log function may call the client (publish, create_sub, ...)
/// without deadlocking it. A log function that throws loses its line, never
/// the caller's work.
///
/// Lines logged before `open` are held back, so that the line `open` writes
/// comes first. What is queued when the sink ends is still written.
class LogSink
{
public:
    /// Lines the queue holds at most; past it, lines are counted and the
    /// count is written once there is room again.
    static constexpr std::size_t max_queued = 10000;

    explicit LogSink(moxel::LogFunction function);
    ~LogSink();

    LogSink(const LogSink&) = delete;
    LogSink& operator=(const LogSink&) = delete;

    void operator()(const std::string& line) const noexcept;

    /// Writes `first_line`, then every line held back until now.
    void open(const std::string& first_line) noexcept;

    /// Waits until every line logged before the call has been written.
    void flush() const;

    /// Whether the caller is this sink's log thread.
    bool on_log_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    void write_until_stopped();
    void call(const std::string& line) const noexcept;

    moxel::LogFunction function_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable std::deque<std::string> queue_;
    mutable std::vector<std::string> held_;
    mutable std::size_t lost_ = 0;
    mutable uint64_t logged_ = 0;   // lines queued so far
    mutable uint64_t written_ = 0;  // lines the log thread has finished with
    bool open_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace moxel::detail
