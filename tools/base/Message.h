#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace moxel::base {

/// One message of the bus as the tools carry it: the topic it goes on, its
/// five texts and its payload. What `moxel send` sends, `echo` and `cat`
/// print, a recording is read back into, `play` publishes again and the
/// bridge publishes for its clients.
struct Message
{
    std::string topic;
    std::string source, dest, type, aux1, aux2;
    std::vector<uint8_t> data;

    /// The five texts with their field names, in wire order ("source", ...).
    std::array<std::pair<const char*, const std::string*>, 5> named_texts() const
    {
        return {{{"source", &source}, {"dest", &dest}, {"type", &type}, {"aux1", &aux1}, {"aux2", &aux2}}};
    }
};

/// Reads one sample's bytes as they come off the wire (the encapsulation
/// header, then the CDR of moxel::BusMessage) into the texts and payload of
/// `message`, its topic left as it is. Returns what is wrong with the bytes,
/// or "" when they are exactly one message of the wire type.
std::string read_wire_message(const uint8_t* bytes, std::size_t length, Message& message);

}  // namespace moxel::base
