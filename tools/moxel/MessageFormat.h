#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace moxel_tool {

struct Message
{
    std::string topic, source, dest, type, aux1, aux2;
    std::vector<uint8_t> data;
};

/// Upper-case hex digits of `data`, two per byte, no separators.
std::string to_hex(const std::vector<uint8_t>& data);

/// The bytes of a hex string; nullopt on a non-hex digit or an odd digit count.
std::optional<std::vector<uint8_t>> from_hex(const std::string& hex);

/// One line: topic, source, dest, type, byte count and hex payload.
/// Control bytes of the texts are written as \xNN.
std::string format_text(const Message& message);

/// One JSON object with all six fields, the payload in hex.
std::string format_json(const Message& message);

}  // namespace moxel_tool
