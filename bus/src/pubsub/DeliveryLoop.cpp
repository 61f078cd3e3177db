#include "pubsub/DeliveryLoop.h"

#include "common/ThreadName.h"

#include <sched.h>

namespace moxel::detail {

DeliveryLoop::DeliveryLoop(Work work, const LogSink& log) : work_(std::move(work)), log_(log) {}

DeliveryLoop::~DeliveryLoop()
{
    stop();
}

void DeliveryLoop::start()
{
    thread_ = std::thread([this] { run(); });
    name_thread(thread_, "mx-deliver");
}

void DeliveryLoop::stop()
{
    {
        std::lock_guard<std::mutex> lock(wake_mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable())
    {
        thread_.join();
    }
}

void DeliveryLoop::wake()
{
    work_pending_ = true;
    // Only a sleeping thread needs the lock and the signal: while it polls,
    // taking the lock once per message made the receiving thread and the
    // delivery thread wake each other. Both flags are sequentially consistent,
    // so either this sees the sleeper or the sleeper sees the work.
    if (sleeping_)
    {
        // Under the lock, so that the flag cannot be set between the
        // thread's last look at it and its wait.
        std::lock_guard<std::mutex> lock(wake_mutex_);
        wake_.notify_one();
    }
}

void DeliveryLoop::wake_at(std::optional<Clock::time_point> due)
{
    const int64_t next = due ? std::chrono::duration_cast<std::chrono::nanoseconds>(due->time_since_epoch()).count() : 0;
    const int64_t before = due_ns_.exchange(next);
    // A sleeping thread waits for the deadline it saw: an earlier one wakes it.
    if (next != 0 && (before == 0 || next < before))
    {
        wake();
    }
}

bool DeliveryLoop::due() const
{
    const int64_t due = due_ns_;
    return due != 0 && Clock::now().time_since_epoch() >= std::chrono::nanoseconds(due);
}

int32_t DeliveryLoop::room() const
{
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (queue_.size() >= max_queued || queued_bytes_ >= max_queued_bytes)
    {
        return 0;
    }
    return static_cast<int32_t>(max_queued - queue_.size());
}

int32_t DeliveryLoop::push(MessageBatch& messages)
{
    if (messages.empty())
    {
        return room();
    }
    int32_t left = 0;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        for (const StagedMessage& message : messages)
        {
            queued_bytes_ += message.bytes();
        }
        if (queue_.empty())
        {
            // The usual case: the delivery thread has taken all there was.
            queue_.swap(messages);
        }
        else
        {
            for (StagedMessage& message : messages)
            {
                queue_.take_from(message);
            }
        }
        if (queue_.size() < max_queued && queued_bytes_ < max_queued_bytes)
        {
            left = static_cast<int32_t>(max_queued - queue_.size());
        }
    }
    messages.clear();
    wake();
    return left;
}

void DeliveryLoop::defer_log(std::function<std::string()> make_line)
{
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        deferred_log_.push_back(std::move(make_line));
    }
    wake();
}

bool DeliveryLoop::work_came_within(std::chrono::microseconds window) const
{
    // Each look yields the CPU: the thread that would queue the work may
    // need this very CPU (both ends of a round trip on one CPU, a pinned
    // process, a loaded host), and a look that only paused kept it from
    // running for the whole window, twice per round trip. With the CPU to
    // itself, a yield returns at once and the look costs a system call.
    const auto start = Clock::now();
    auto last = start;
    while (!work_pending_ && !stopping_)
    {
        sched_yield();
        const auto now = Clock::now();
        // Time out, or another thread had this CPU for a while: on a
        // contended CPU a sleeper that is woken runs ahead of a thread
        // that keeps yielding, so sleeping pays more there.
        if (now - start >= window || now - last >= contended_yield)
        {
            return work_pending_ || stopping_;
        }
        last = now;
    }
    return true;
}

void DeliveryLoop::wait_for_work()
{
    // Waking a sleeping thread costs tens of µs on a loaded or virtual host,
    // once per message: work that follows closely on the last is taken
    // without that cost, for at most this much polling.
    if (work_came_within(wake_spin))
    {
        return;
    }
    std::unique_lock<std::mutex> lock(wake_mutex_);
    sleeping_ = true;
    const auto ready = [this] { return work_pending_ || stopping_; };
    if (const int64_t due = due_ns_; due != 0)
    {
        wake_.wait_until(lock, Clock::time_point(std::chrono::nanoseconds(due)), ready);
    }
    else
    {
        wake_.wait(lock, ready);
    }
    sleeping_ = false;
}

void DeliveryLoop::run()
{
    for (;;)
    {
        wait_for_work();
        if (stopping_)
        {
            return;
        }
        work_pending_ = false;
        work_.prepare();
        deliver_queued();
        if (work_.after())
        {
            work_pending_ = true;
        }
    }
}

void DeliveryLoop::deliver_queued()
{
    delivering_.clear();
    std::vector<std::function<std::string()>> lines;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        delivering_.swap(queue_);
        queued_bytes_ = 0;
        lines.swap(deferred_log_);
    }
    for (const auto& make_line : lines)
    {
        log_(make_line());
    }
    for (StagedMessage& message : delivering_)
    {
        if (stopping_)
        {
            return;
        }
        work_.deliver(message);
    }
    delivering_.clear();
}

}  // namespace moxel::detail
