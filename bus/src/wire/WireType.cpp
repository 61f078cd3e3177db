#include "wire/WireType.h"

#include "moxel/detail/WireMessage.h"

namespace moxel::detail {

bool WireType::deserialize(eprosima::fastrtps::rtps::SerializedPayload_t* payload, void* data)
{
    ReceivedMessage& message = *static_cast<ReceivedMessage*>(data);
    message.fault = read_bus_message(payload->data, payload->length, message);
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
