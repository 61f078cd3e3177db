#pragma once

#include <BusMessage.h>
#include <BusMessagePubSubTypes.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace moxel::detail {

/// A message as the client's readers hold it: the message, and what was
/// wrong with the bytes it came as ("" when nothing).
struct ReceivedMessage : BusMessage
{
    std::string fault;
    /// The sample's bytes as they came (encapsulation header first), when
    /// the type keeps them; empty otherwise.
    std::vector<uint8_t> wire;
};

/// The wire type "moxel::BusMessage" as the client registers it: the
/// generated type support, but samples are read exactly (WireMessage.h) into
/// a ReceivedMessage, and a sample that is not exactly one message is kept
/// with its fault, for the subscription to drop, count and log: deserialize
/// always succeeds. (Fast DDS 2.9.1 would drop a sample that fails without a
/// word when it reads into the caller's samples, and ignores the failure when
/// it lends them: a malformed sample then came as whatever the buffer held.)
/// Its data objects are ReceivedMessage objects.
class WireType final : public moxel::BusMessagePubSubType
{
public:
    bool deserialize(eprosima::fastrtps::rtps::SerializedPayload_t* payload, void* data) override;
    void* createData() override;
    void deleteData(void* data) override;

    /// From now on every sample's bytes are kept beside the message read
    /// from them: for subscriptions that record or forward the bytes
    /// themselves. One type serves all topics of a participant, so this
    /// holds for all of them; the copy is paid only once asked for.
    void keep_wire_bytes() { keep_wire_bytes_.store(true, std::memory_order_relaxed); }

private:
    std::atomic<bool> keep_wire_bytes_{false};
};



}  // namespace moxel::detail
