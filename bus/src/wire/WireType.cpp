#include "wire/WireType.h"

#include "wire/WireMessage.h"

namespace moxel::detail {

bool WireType::deserialize(eprosima::fastrtps::rtps::SerializedPayload_t* payload, void* data)
{
    ReceivedMessage& message = *static_cast<ReceivedMessage*>(data);
    message.fault = read_bus_message(payload->data, payload->length, message);
    if (keep_wire_bytes_.load(std::memory_order_relaxed))
    {
        message.wire.assign(payload->data, payload->data + payload->length);
    }
    return true;
}

void* WireType::createData()
{
    return new ReceivedMessage();
}

void WireType::deleteData(void* data)
{
    delete static_cast<ReceivedMessage*>(data);
}

}  // namespace moxel::detail
