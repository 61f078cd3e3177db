#pragma once

#include <BusMessage.h>
#include <BusMessagePubSubTypes.h>

#include <string>

namespace moxel::detail {

/// A message as the client's readers hold it: the message, and what was
/// wrong with the bytes it came as ("" when nothing).
struct ReceivedMessage : BusMessage
{
    std::string fault;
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
};



}  // namespace moxel::detail
