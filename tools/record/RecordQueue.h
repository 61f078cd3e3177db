#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace moxel::record {

/// A message on its way from a subscription's delivery thread to the file.
struct RecordedSample
{
    uint16_t channel = 0;
    uint64_t log_time = 0;
    uint64_t publish_time = 0;
    std::vector<uint8_t> data;
};

/// The bounded queue between the subscriptions and the recorder's writer
/// thread. A subscription never waits on it: when the writer has fallen
/// behind by the queue's bound, what comes is dropped and counted, so that
/// a slow disk never holds up the bus.
class RecordQueue
{
public:
    RecordQueue(std::size_t max_messages, std::size_t max_bytes) : max_messages_(max_messages), max_bytes_(max_bytes) {}

    /// Queues `sample` (moved from); false when it was dropped for want of room.
    bool push(RecordedSample& sample)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (queued_.size() >= max_messages_ || bytes_ + sample.data.size() > max_bytes_)
            {
                ++dropped_;
                return false;
            }
            bytes_ += sample.data.size();
            queued_.push_back(std::move(sample));
        }
        changed_.notify_one();
        return true;
    }

    /// Swaps what is queued into `out` (emptied first), waiting until
    /// something is queued, the queue is closed or `deadline`.
    void take(std::vector<RecordedSample>& out, std::chrono::steady_clock::time_point deadline)
    {
        out.clear();
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_until(lock, deadline, [this] { return !queued_.empty() || closed_; });
        out.swap(queued_);
        bytes_ = 0;
    }

    /// Wakes the writer thread for good: take() no longer waits.
    void close()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        changed_.notify_all();
    }

    /// Gives `buffer` (emptied) a spent buffer to fill, when one is spare:
    /// a steady flow then reuses the same few buffers instead of allocating
    /// (and faulting in) a fresh one per message.
    void spare_into(std::vector<uint8_t>& buffer)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!spares_.empty())
        {
            buffer.swap(spares_.back());
            spares_.pop_back();
        }
        buffer.clear();
    }

    /// Takes back a buffer whose bytes are written.
    void recycle(std::vector<uint8_t>& buffer)
    {
        if (!worth_keeping(buffer))
        {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (spares_.size() < max_spares)
        {
            spares_.push_back(std::move(buffer));
        }
    }

    /// Takes back buffers whose bytes are written, under one lock.
    void recycle_all(std::vector<std::vector<uint8_t>>& buffers)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::vector<uint8_t>& buffer : buffers)
        {
            if (spares_.size() >= max_spares)
            {
                break;
            }
            if (worth_keeping(buffer))
            {
                spares_.push_back(std::move(buffer));
            }
        }
    }

    uint64_t dropped() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return dropped_;
    }

private:
    static constexpr std::size_t max_spares = 1024;
    static constexpr std::size_t max_spare_capacity = 1u << 20;

    static bool worth_keeping(const std::vector<uint8_t>& buffer)
    {
        return buffer.capacity() > 0 && buffer.capacity() <= max_spare_capacity;
    }

    const std::size_t max_messages_;
    const std::size_t max_bytes_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<RecordedSample> queued_;
    std::vector<std::vector<uint8_t>> spares_;
    std::size_t bytes_ = 0;
    uint64_t dropped_ = 0;
    bool closed_ = false;
};

}  // namespace moxel::record
