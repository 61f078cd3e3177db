#include "WebSocketFrames.h"

#include "BridgeProtocol.h"

#include <websocketpp/frame.hpp>

namespace moxel::bridge {
namespace {

namespace frame = websocketpp::frame;

// websocketpp's own header for a server's frame of `size` bytes.
std::string header_of(std::size_t size)
{
    return frame::prepare_header(frame::basic_header(frame::opcode::binary, size, true, false),
                                 frame::extended_header(size));
}

}  // namespace

std::size_t message_data_wire_size(std::size_t payload_length)
{
    const std::size_t size = message_data_header_size + payload_length;
    return frame::get_header_len(frame::basic_header(frame::opcode::binary, size, true, false)) + size;
}

void append_message_data_wire(std::string& out, uint32_t subscription_id, uint64_t reception_time_ns,
                              const uint8_t* payload, std::size_t length)
{
    out += header_of(message_data_header_size + length);
    append_message_data(out, subscription_id, reception_time_ns, payload, length);
}

}  // namespace moxel::bridge
