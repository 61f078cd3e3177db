#include "wire/WireType.h"

#include "moxel/detail/WireMessage.h"

namespace moxel::detail {

bool WireType::deserialize(eprosima::fastrtps::rtps::SerializedPayload_t* payload, void* data)
{
    ReceivedMessage& message = received(*static_cast<BusMessage*>(data));
    message.fault = read_bus_message(payload->data, payload->length, message);
    return message.fault.empty();
}

void* WireType::createData()
{
    BusMessage* message = new ReceivedMessage();
    return message;
}

void WireType::deleteData(void* data)
{
    delete &received(*static_cast<BusMessage*>(data));
}

}  // namespace moxel::detail
