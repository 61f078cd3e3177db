#pragma once

#include <BusMessage.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace moxel::detail {

/// Moves `from`'s message into `to`: its texts are moved, its payload is
/// exchanged, so that `from` keeps `to`'s payload buffer for its next
/// message. (The texts are short: moving them is cheaper than exchanging.)
inline void transfer(BusMessage& to, BusMessage& from) noexcept
{
    to.source() = std::move(from.source());
    to.dest() = std::move(from.dest());
    to.type() = std::move(from.type());
    to.aux1() = std::move(from.aux1());
    to.aux2() = std::move(from.aux2());
    to.data().swap(from.data());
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

    /// Moves `message` into the next slot; `message` gets the slot's spare payload buffer.
    void take_from(BusMessage& message)
    {
        if (count_ == slots_.size())
        {
            slots_.emplace_back();
        }
        BusMessage& slot = slots_[count_++];
        transfer(slot, message);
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
