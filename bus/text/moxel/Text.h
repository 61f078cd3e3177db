#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// Bus texts and payloads written for people: what a peer sends may hold any
/// byte, and must not forge lines or drive a terminal when it is shown.
namespace moxel::text {

/// Whether `byte` is a control byte (below 0x20, or 0x7F).
inline bool is_control_byte(uint8_t byte)
{
    return byte < 0x20 || byte == 0x7F;
}

/// Appends `byte` in upper-case hexadecimal: always two digits, or without
/// a leading zero when `leading_zero` is false (5 gives "5", 255 "FF").
void append_hex(std::string& out, uint8_t byte, bool leading_zero = true);

/// `text` with each control byte written as \xNN.
std::string escape_control_bytes(std::string_view text);

/// Two upper-case hex digits per byte, no separators.
std::string to_hex(const std::vector<uint8_t>& bytes);

/// The bytes of a hex text (either case); nullopt on a non-hex digit or an
/// odd number of digits.
std::optional<std::vector<uint8_t>> from_hex(std::string_view hex);

}  // namespace moxel::text
