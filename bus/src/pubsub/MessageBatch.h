#pragma once

#include <BusMessage.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace moxel::detail {

/// Exchanges the fields of two messages, buffers and all.
inline void swap_fields(BusMessage& a, BusMessage& b) noexcept
{
    a.source().swap(b.source());
    a.dest().swap(b.dest());
    a.type().swap(b.type());
    a.aux1().swap(b.aux1());
    a.aux2().swap(b.aux2());
    a.data().swap(b.data());
}

/// Messages in slots that outlive their use: a slot keeps its texts' and
/// payload's buffers for the message after, so a steady flow moves messages
/// from the readers to the callback without allocating. Payload buffers
/// beyond `kept_payload_capacity` are not kept, so that a burst of large
/// messages leaves no large buffers behind.
class MessageBatch
{
public:
    static constexpr std::size_t kept_payload_capacity = 64u * 1024u;

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    BusMessage& operator[](std::size_t i) { return slots_[i]; }
    BusMessage* begin() { return slots_.data(); }
    BusMessage* end() { return slots_.data() + count_; }

    /// Swaps `message` into the next slot; `message` gets the slot's spare buffers.
    void take_from(BusMessage& message)
    {
        if (count_ == slots_.size())
        {
            slots_.emplace_back();
        }
        BusMessage& slot = slots_[count_++];
        swap_fields(slot, message);
        if (message.data().capacity() > kept_payload_capacity)
        {
            std::vector<uint8_t>().swap(message.data());
        }
    }

    /// Empties the batch; its slots keep their buffers.
    void clear() { count_ = 0; }

    void swap(MessageBatch& other) noexcept
    {
        slots_.swap(other.slots_);
        std::swap(count_, other.count_);
    }

private:
    std::vector<BusMessage> slots_;
    std::size_t count_ = 0;
};

}  // namespace moxel::detail
