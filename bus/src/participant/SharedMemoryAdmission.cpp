#include "participant/SharedMemoryAdmission.h"

#include "participant/ParticipantSettings.h"
#include "shared_memory/SharedMemoryHazards.h"
#include "shared_memory/SharedMemoryRoom.h"
#include "shared_memory/StaleSharedMemory.h"

#include <algorithm>
#include <memory>

#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastdds/rtps/transport/shared_mem/SharedMemTransportDescriptor.h>

namespace moxel::detail {
namespace {

using eprosima::fastdds::dds::DomainParticipantQos;
using eprosima::fastdds::rtps::SharedMemTransportDescriptor;

// What Fast DDS 2.9.1 uses for a segment size of 0 and for its built-in
// shared-memory transport.
constexpr uint32_t fastdds_default_segment_size = 512u * 1024u;
constexpr uint32_t fastdds_default_port_queue_capacity = 512;

constexpr uint32_t bytes_per_port_descriptor = 128;
constexpr uint64_t start_margin = 1024u * 1024u;

constexpr uint32_t smallest_segment = 1024u * 1024u;
constexpr uint32_t largest_segment = 16u * 1024u * 1024u;

const char* const without_shared_memory = ": starting without shared memory (UDP carries every message)";

std::shared_ptr<SharedMemTransportDescriptor> shared_memory_descriptor(DomainParticipantQos& qos)
{
    for (const auto& descriptor : qos.transport().user_transports)
    {
        if (auto shared_memory = std::dynamic_pointer_cast<SharedMemTransportDescriptor>(descriptor))
        {
            return shared_memory;
        }
    }
    return nullptr;
}

}  // namespace

void drop_shared_memory(DomainParticipantQos& qos)
{
    auto& transport = qos.transport();
    auto& user = transport.user_transports;
    user.erase(std::remove_if(user.begin(), user.end(),
                              [](const auto& descriptor) {
                                  return std::dynamic_pointer_cast<SharedMemTransportDescriptor>(descriptor) != nullptr;
                              }),
               user.end());
    if (transport.use_builtin_transports)
    {
        // Fast DDS's built-in transports are UDPv4 and shared memory: keep the first.
        transport.use_builtin_transports = false;
        user.push_back(std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>());
    }
}

uint64_t shared_memory_needed_beyond_segment(uint32_t port_queue_capacity)
{
    return uint64_t{port_queue_capacity} * bytes_per_port_descriptor + start_margin;
}

uint32_t segment_size_for_room(uint64_t free_bytes)
{
    const uint64_t share = free_bytes / host_participant_slots;
    // Whole MiB, so that segment sizes stay recognisable in listings.
    const uint64_t whole = share / smallest_segment * smallest_segment;
    return static_cast<uint32_t>(std::clamp<uint64_t>(whole, smallest_segment, largest_segment));
}

bool uses_shared_memory(const DomainParticipantQos& qos)
{
    const auto& transport = qos.transport();
    return transport.use_builtin_transports ||
           std::any_of(transport.user_transports.begin(), transport.user_transports.end(), [](const auto& descriptor) {
               return std::dynamic_pointer_cast<SharedMemTransportDescriptor>(descriptor) != nullptr;
           });
}

std::optional<std::string> admit_shared_memory(DomainParticipantQos& qos, uint32_t domain, bool size_segment_to_room,
                                               const LogSink& log, const std::string& directory)
{
    if (!uses_shared_memory(qos))
    {
        return std::nullopt;
    }
    log_removed_files(log, remove_stale_ports(directory));

    const auto& port = qos.wire_protocol().port;
    const PortRange ports{port.portBase + port.domainIDGain * domain, port.domainIDGain};
    if (auto hazard = find_shared_memory_hazard(directory, ports))
    {
        drop_shared_memory(qos);
        return *hazard + without_shared_memory;
    }

    SharedMemoryRoom room = measure_shared_memory_room(directory);
    if (!room.writable)
    {
        drop_shared_memory(qos);
        return directory + " " + room.problem + without_shared_memory;
    }

    const auto descriptor = shared_memory_descriptor(qos);
    if (descriptor && size_segment_to_room)
    {
        descriptor->segment_size(segment_size_for_room(room.free_bytes));
    }
    const uint32_t segment = descriptor && descriptor->segment_size() > 0 ? descriptor->segment_size()
                                                                         : fastdds_default_segment_size;
    const uint32_t capacity = descriptor ? descriptor->port_queue_capacity() : fastdds_default_port_queue_capacity;
    const uint64_t needed = segment + shared_memory_needed_beyond_segment(capacity);
    if (room.free_bytes < needed)
    {
        // Segments of killed members may hold the room: they go first.
        log_removed_files(log, remove_stale_segments(directory));
        room = measure_shared_memory_room(directory);
    }
    if (room.free_bytes < needed)
    {
        drop_shared_memory(qos);
        return directory + " has " + byte_size_text(room.free_bytes) + " free, too little for a shared-memory segment of " +
               byte_size_text(segment) + " and its bookkeeping and margin (" + byte_size_text(needed) + " in all)" +
               without_shared_memory;
    }
    return std::nullopt;
}

}  // namespace moxel::detail
