#pragma once

// The bus's messages as the server writes them on the wire: whole
// WebSocket frames (binary, final, unmasked, as a server sends them), so
// that several Message Data frames go out to a client as one buffer and
// one buffer goes out to many clients. websocketpp writes a prepared
// message's bytes as they are. Pure functions, no sockets.

#include <cstddef>
#include <cstdint>
#include <string>

namespace moxel::bridge {

/// The bytes of one Message Data frame of a `payload_length`-byte sample on
/// the wire: the WebSocket frame's header and the frame.
std::size_t message_data_wire_size(std::size_t payload_length);

/// Appends that frame to `out`: the WebSocket header, then Message Data
/// (see message_data_frame).
void append_message_data_wire(std::string& out, uint32_t subscription_id, uint64_t reception_time_ns,
                              const uint8_t* payload, std::size_t length);

}  // namespace moxel::bridge
