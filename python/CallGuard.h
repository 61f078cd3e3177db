// Who may use one client: each Python call holds a Use while it runs; once
// the client's end has begun no Use is given, and the end waits for the
// running ones before the client goes. Thread-safe; its waits block, so
// callers release the GIL around them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace moxel_python {

using Clock = std::chrono::steady_clock;

/// A deadline that never comes.
constexpr Clock::time_point no_deadline = Clock::time_point::max();

/// Waits on `changed` until `done` or `deadline` (which may be no_deadline);
/// whether `done`.
template <typename Predicate>
bool wait_until(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, Clock::time_point deadline,
                Predicate done)
{
    if (deadline == no_deadline)
    {
        changed.wait(lock, done);
        return true;
    }
    return changed.wait_until(lock, deadline, done);
}

class CallGuard
{
public:
    /// One running call; let go when the call returns (after it has taken
    /// the GIL back).
    class Use
    {
    public:
        explicit Use(CallGuard& guard) : guard_(guard) {}
        ~Use() { guard_.leave(); }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        CallGuard& guard_;
    };

    /// A use for one call; std::runtime_error once the end has begun.
    Use use();

    /// Whether the end has begun (a long wait gives up there).
    bool ending() const;

    /// Begins the end: true for the one caller that ends the client, false
    /// when another had begun it.
    bool begin_end();

    /// Waits until no call runs or `deadline` passed; whether none runs.
    bool wait_for_calls(Clock::time_point deadline);

    /// The end is done: wakes those waiting for it.
    void mark_ended();

    /// Waits until the end is done or `deadline` passed; whether it is done.
    bool wait_ended(Clock::time_point deadline);

    bool ended() const;

private:
    void leave();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int running_ = 0;
    bool ending_ = false;
    bool ended_ = false;
};

}  // namespace moxel_python
