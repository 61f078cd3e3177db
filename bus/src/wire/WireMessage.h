#pragma once

#include <BusMessage.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace moxel::detail {

/// The text fields of a serialized BusMessage, in wire order.
enum class TextField : std::size_t { source = 0, dest, type, aux1, aux2 };

constexpr std::size_t text_field_count = 5;

/// Padding that may follow the last field: RTPS pads a submessage to four
/// bytes, and readers that size a payload from its submessage see the pad.
constexpr std::size_t max_trailing_padding = 3;

// The bytes of a sample read exactly, as every reader of the wire type must
// read them (both readers below, the bus filter and the subscription):
// - a 4-byte encapsulation header: plain CDR, XCDR1 (00 00 big-endian, 00 01
//   little-endian) or XCDR2 (00 06, 00 07). The type is final and holds only
//   strings and an octet sequence, so both versions lay out the same bytes;
//   the two option bytes are not read.
// - five texts: a 4-byte length, aligned to 4 from the first byte after the
//   header, that counts the terminating NUL, then that many bytes: at least
//   one, the last of them the NUL and no NUL before it (as Cyclone DDS reads
//   a string; Fast DDS's own reader would take a missing NUL or a length of 0);
// - the payload: a 4-byte count, then that many bytes;
// - then nothing but at most `max_trailing_padding` bytes.
// A length that runs past the end is a fault, whatever it claims.

/// Reads the first `count` text fields; the views point into `bytes`.
/// Returns what is wrong with the bytes, or "" when they hold those fields.
std::string read_text_fields(const uint8_t* bytes, std::size_t length, std::size_t count, std::string_view* fields);

/// Reads a whole message into `message`, reusing its storage. Returns what
/// is wrong with the bytes, or "" when they are exactly one BusMessage
/// (then `message` holds it; otherwise its contents are unspecified).
std::string read_bus_message(const uint8_t* bytes, std::size_t length, BusMessage& message);

}  // namespace moxel::detail
