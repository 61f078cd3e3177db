#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace moxel {

/// One message of a wire subscription (Moxel::create_wire_sub): the message,
/// the bytes it came as and what the wire said of it, for those who record
/// or forward what flowed.
struct WireSample
{
    std::string source;
    std::string dest;
    std::string type;
    std::string aux1;
    std::string aux2;
    std::vector<uint8_t> data;
    /// The serialized sample exactly as it came off the wire: the 4-byte
    /// encapsulation header, then the CDR of "moxel::BusMessage" in the
    /// writer's byte order.
    std::vector<uint8_t> wire;
    /// The writer's source time stamp, in nanoseconds since the epoch.
    int64_t source_time_ns = 0;
    /// When this participant received it, in nanoseconds since the epoch.
    int64_t reception_time_ns = 0;
    /// The writer's GUID: its participant's 12-byte prefix, then its 4-byte entity id.
    std::array<uint8_t, 16> writer{};
    /// The sample's sequence number in its writer.
    uint64_t writer_sequence = 0;
};

}  // namespace moxel
