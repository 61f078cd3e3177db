#pragma once

#include "common/LogSink.h"

#include <cstdint>
#include <optional>
#include <string>

#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>

namespace moxel::detail {

/// What /dev/shm must hold for one participant beyond its segment: the
/// segment's bookkeeping and the participant's port file, both a few dozen
/// bytes per descriptor of the port queue (about 80 measured), and a margin
/// for members that start at the same moment.
uint64_t shared_memory_needed_beyond_segment(uint32_t port_queue_capacity);

/// The segment size of the host-local default for a /dev/shm with
/// `free_bytes` free: a share of the room that lets `host_participant_slots`
/// members fit, between the smallest and the largest size worth having.
uint32_t segment_size_for_room(uint64_t free_bytes);

/// Decides whether a participant on `domain` with `qos` may use shared
/// memory, before it is created: Fast DDS 2.9.1 dies of SIGBUS when /dev/shm
/// cannot hold its segment, and hangs or aborts on some entries that others
/// may leave there. Removes the stale port files first (logged to `log`).
/// When shared memory is not safe, `qos` loses its shared-memory transport
/// (UDP carries everything) and the returned sentence says why; when it is,
/// `qos` keeps it, with the host-local segment sized to the room if
/// `size_segment_to_room`, and nullopt is returned.
std::optional<std::string> admit_shared_memory(eprosima::fastdds::dds::DomainParticipantQos& qos, uint32_t domain,
                                               bool size_segment_to_room, const LogSink& log,
                                               const std::string& directory = "/dev/shm");

/// Takes the shared-memory transport out of `qos` (UDPv4 stays, or takes
/// the place of Fast DDS's built-in transports).
void drop_shared_memory(eprosima::fastdds::dds::DomainParticipantQos& qos);

/// Whether `qos` has a shared-memory transport (Fast DDS's built-in
/// transports include one).
bool uses_shared_memory(const eprosima::fastdds::dds::DomainParticipantQos& qos);

}  // namespace moxel::detail
