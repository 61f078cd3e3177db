#pragma once

#include "common/LogSink.h"
#include "pubsub/EndpointQos.h"
#include "pubsub/MessageBatch.h"

#include <BusMessage.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace moxel::detail {

/// How long a delivery thread keeps looking for more work before it sleeps:
/// waking a sleeping thread costs tens of µs on a loaded or virtual host,
/// once per message, and in a steady flow the next message is seldom further
/// away than this. It yields the CPU at each look.
constexpr std::chrono::microseconds wake_spin{200};

/// A yield that returns later than this gave the CPU to another thread for
/// a time slice of its own: the CPU is contended, and the delivery thread
/// sleeps instead of looking on. (On a CPU of its own a yield returns at
/// once; on one it shares with the other end of a round trip, after that
/// end's few µs of work.)
constexpr std::chrono::microseconds contended_yield{50};

/// A subscription's delivery thread, which it owns, and the bounded queue
/// that feeds it: Fast DDS's receive threads queue messages (and log lines),
/// the delivery thread hands them to the callback in order. A slow callback
/// holds up only this queue, never the receive threads. Between rounds the
/// thread does the subscription's own chores (`prepare` before it delivers,
/// `after` once it has), which may queue more and ask for another round.
class DeliveryLoop
{
public:
    using Clock = std::chrono::steady_clock;

    struct Work
    {
        std::function<void(StagedMessage&)> deliver;
        std::function<void()> prepare;
        /// Returns whether another round is wanted at once.
        std::function<bool()> after;
    };

    /// What the queue holds at most, in messages and payload bytes; what
    /// does not fit waits in the readers, whose bounded histories make
    /// publishers wait.
    static constexpr std::size_t max_queued = max_samples_per_take;
    static constexpr std::size_t max_queued_bytes = 8u << 20;

    DeliveryLoop(Work work, const LogSink& log);
    ~DeliveryLoop();

    DeliveryLoop(const DeliveryLoop&) = delete;
    DeliveryLoop& operator=(const DeliveryLoop&) = delete;

    /// Starts the thread; until then work only piles up.
    void start();
    /// Ends the thread once its callback has returned; what is queued is dropped.
    void stop();

    /// Wakes the thread for a round.
    void wake();
    /// Wakes the thread at `due` for a round even without other work (nullopt: never).
    void wake_at(std::optional<Clock::time_point> due);
    /// Whether the time given to wake_at has come.
    bool due() const;

    /// How many messages the queue takes now (0: full).
    int32_t room() const;
    /// Queues `messages` (swapped in, then cleared: its slots come back with
    /// spare buffers) and wakes the thread; how many more the queue takes now
    /// (0: full).
    int32_t push(MessageBatch& messages);
    /// A log line made and written on the delivery thread before the
    /// messages queued after it: never under a reader's lock or discovery's.
    void defer_log(std::function<std::string()> make_line);

    bool stopping() const { return stopping_; }
    bool on_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    void run();
    void wait_for_work();
    bool work_came_within(std::chrono::microseconds window) const;
    void deliver_queued();

    Work work_;
    const LogSink& log_;

    std::mutex wake_mutex_;
    std::condition_variable wake_;
    std::atomic<bool> work_pending_{false};
    /// Set under wake_mutex_ while the thread sleeps on wake_.
    std::atomic<bool> sleeping_{false};
    std::atomic<bool> stopping_{false};
    /// When a round is due without other work, in steady-clock nanoseconds; 0: never.
    std::atomic<int64_t> due_ns_{0};

    mutable std::mutex queue_mutex_;  // guards the members below
    MessageBatch queue_;
    /// What the thread hands on; swapped with queue_, so that both keep
    /// their slots and a busy flow allocates nothing.
    MessageBatch delivering_;
    std::size_t queued_bytes_ = 0;
    std::vector<std::function<std::string()>> deferred_log_;

    std::thread thread_;
};

}  // namespace moxel::detail
