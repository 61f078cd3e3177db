#pragma once

#include <BusMessage.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace moxel::detail {

/// What the wire said of a message besides its fields.
struct SampleStamp
{
    int64_t source_time_ns = 0;
    int64_t reception_time_ns = 0;
    std::array<uint8_t, 16> writer{};
    uint64_t sequence = 0;
};

/// A message on its way to the callback: its bytes as they came (empty
/// unless the subscription keeps them) and its stamp ride along.
struct StagedMessage : BusMessage
{
    std::vector<uint8_t> wire;
    SampleStamp stamp;

    std::size_t bytes() const { return data().size() + wire.size(); }
};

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
    /// A message's bytes are its payload and a little more (the header and
    /// the texts): a 64 KiB message keeps its buffer too.
    static constexpr std::size_t kept_wire_capacity = kept_payload_capacity + 4096u;

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    StagedMessage& operator[](std::size_t i) { return slots_[i]; }
    StagedMessage* begin() { return slots_.data(); }
    StagedMessage* end() { return slots_.data() + count_; }

    /// Moves `message` and `wire` into the next slot; they get the slot's
    /// spare buffers.
    void take_from(BusMessage& message, std::vector<uint8_t>& wire, const SampleStamp& stamp)
    {
        if (count_ == slots_.size())
        {
            slots_.emplace_back();
        }
        StagedMessage& slot = slots_[count_++];
        transfer(slot, message);
        slot.wire.swap(wire);
        slot.stamp = stamp;
        if (message.data().capacity() > kept_payload_capacity)
        {
            std::vector<uint8_t>().swap(message.data());
        }
        if (wire.capacity() > kept_wire_capacity)
        {
            std::vector<uint8_t>().swap(wire);
        }
    }

    void take_from(StagedMessage& message) { take_from(message, message.wire, message.stamp); }

    /// Empties the batch; its slots keep their buffers.
    void clear() { count_ = 0; }

    void swap(MessageBatch& other) noexcept
    {
        slots_.swap(other.slots_);
        std::swap(count_, other.count_);
    }

private:
    std::vector<StagedMessage> slots_;
    std::size_t count_ = 0;
};

}  // namespace moxel::detail
