#pragma once

// What `moxel record --snapshot` keeps in memory: the last seconds of
// messages, within a byte budget.

#include "McapFile.h"

#include <cstdint>
#include <deque>
#include <functional>

namespace moxel::record {

/// The messages of the last `window_ns` (by log time), as they came, and
/// no more than `max_bytes` of them: each message counts its payload and
/// what keeping it takes beside (message_overhead). The oldest go first.
/// Not thread-safe.
class SnapshotRing
{
public:
    /// What a kept message takes beside its payload: its fields, its place
    /// in the ring and its buffer's allocation.
    static constexpr uint64_t message_overhead = sizeof(Message) + 32;

    SnapshotRing(uint64_t window_ns, uint64_t max_bytes) : window_ns_(window_ns), max_bytes_(max_bytes) {}

    /// Keeps `message` (moved from), then lets go of what is older than the
    /// window before it or past the budget. `spent` is given the buffers
    /// let go of, to fill again.
    void keep(Message& message, const std::function<void(std::vector<uint8_t>&)>& spent);

    /// The messages logged at `since_ns` or later, oldest first.
    void for_each_since(uint64_t since_ns, const std::function<void(const Message&)>& visit) const;

    uint64_t bytes() const { return bytes_; }
    std::size_t size() const { return messages_.size(); }

private:
    uint64_t cost(const Message& message) const { return message.data.size() + message_overhead; }

    const uint64_t window_ns_;
    const uint64_t max_bytes_;
    std::deque<Message> messages_;
    uint64_t bytes_ = 0;
};

}  // namespace moxel::record
