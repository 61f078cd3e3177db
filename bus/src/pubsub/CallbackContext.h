#pragma once

#include <string>

namespace moxel::detail {

/// What the calling thread is doing inside the bus client, for the rules of
/// the latency mode: a callback that runs on the thread that took its
/// message (Fast DDS's receive thread, mostly) must not wait, nor make
/// endpoints or clients; a sample that a publish hands straight to a reader
/// of the same process, or that comes while such a callback runs on the
/// thread, goes to the subscription's delivery thread instead of nesting
/// one callback in another. Per thread, no locks.
class CallbackContext
{
public:
    /// Marks the calling thread as running a latency-mode callback while it lives.
    class LatencyCallback
    {
    public:
        LatencyCallback() { ++latency_callbacks_; }
        ~LatencyCallback() { --latency_callbacks_; }
        LatencyCallback(const LatencyCallback&) = delete;
        LatencyCallback& operator=(const LatencyCallback&) = delete;
    };

    /// Marks the calling thread as inside a publish while it lives.
    class Publishing
    {
    public:
        Publishing() { ++publishes_; }
        ~Publishing() { --publishes_; }
        Publishing(const Publishing&) = delete;
        Publishing& operator=(const Publishing&) = delete;
    };

    static bool in_latency_callback() { return latency_callbacks_ > 0; }
    /// Whether a latency-mode subscription may deliver on this thread now:
    /// not inside a publish, nor inside another latency-mode callback.
    static bool may_deliver_here() { return latency_callbacks_ == 0 && publishes_ == 0; }

    /// Throws moxel::ForbiddenInCallback for `what` ("wait_for_acknowledgments
    /// on topic \"X\"") inside a latency-mode callback.
    static void refuse_in_latency_callback(const std::string& what);

private:
    static thread_local int latency_callbacks_;
    static thread_local int publishes_;
};

}  // namespace moxel::detail
