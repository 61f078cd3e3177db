#pragma once

#include "StopRequest.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace moxel::tool {

/// Ends a command on SIGINT or SIGTERM, or when its work is done; a second
/// signal ends the process at once, by that signal. SIGUSR1 calls what the
/// command asked for (on_user_signal), or ends the process as by default.
///
/// Construct it before any other thread starts: it blocks the three signals
/// for the whole process and takes them on a thread of its own.
class StopSignal final : public base::StopRequest
{
public:
    StopSignal();
    ~StopSignal() override;

    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    /// Ends the wait of `wait_until`.
    void stop();

    /// Waits until stop(), a signal, `done()` turns true or `deadline`; true
    /// if it was not the deadline that ended the wait.
    bool wait_until(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done = {}) override;

    /// Wakes a waiter to re-check `done()`.
    void notify();

    /// Calls `asked` on the signal's thread for each SIGUSR1, until it is
    /// replaced (an empty one: SIGUSR1 ends the process, as it does by
    /// default). Returns once no call of the one before runs.
    void on_user_signal(std::function<void()> asked);

    bool signalled() const;

    /// Whether a signal came.
    bool requested() const override { return signalled(); }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopped_ = false;
    bool signalled_ = false;
    bool closing_ = false;
    // Counts stop(), notify() and signals, so that a waiter that asked
    // `done()` outside the lock sees one that came meanwhile.
    uint64_t wakeups_ = 0;
    std::function<void()> user_signal_;
    std::thread waiter_;
};

}  // namespace moxel::tool
