#include "Message.h"

#include "wire/WireMessage.h"

namespace moxel::base {

std::string read_wire_message(const uint8_t* bytes, std::size_t length, Message& message)
{
    moxel::BusMessage fields;
    std::string fault = moxel::detail::read_bus_message(bytes, length, fields);
    if (fault.empty())
    {
        message.source = std::move(fields.source());
        message.dest = std::move(fields.dest());
        message.type = std::move(fields.type());
        message.aux1 = std::move(fields.aux1());
        message.aux2 = std::move(fields.aux2());
        message.data = std::move(fields.data());
    }
    return fault;
}

}  // namespace moxel::base
