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
/// ReceivedMessage, and a sample that is not exactly one message is kept
/// with its fault, for the subscription to drop, count and log. (Fast DDS
/// 2.9.1 ignores what deserialize returns when it lends samples, which is
/// how the subscription takes them: a malformed sample would reach it as
/// whatever its buffer held before.)
class WireType final : public moxel::BusMessagePubSubType
{
public:
    bool deserialize(eprosima::fastrtps::rtps::SerializedPayload_t* payload, void* data) override;
    void* createData() override;
    void deleteData(void* data) override;
};

/// The ReceivedMessage behind a sample that a reader of WireType lends.
inline ReceivedMessage& received(BusMessage& sample)
{
    return static_cast<ReceivedMessage&>(sample);
}

}  // namespace moxel::detail
