#pragma once

#include "LogSink.h"

#include <string>
#include <vector>

#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>

namespace moxel::detail {

/// The participant settings a client starts with, and why.
struct ParticipantSettings
{
    eprosima::fastdds::dds::DomainParticipantQos qos;
    /// One sentence for the first log line: which settings are in use.
    std::string origin;
    /// Whether a shared-memory transport is among the participant's transports.
    bool uses_shared_memory = false;
    /// Warnings to log right after it.
    std::vector<std::string> warnings;
};

/// Size of each participant's shared-memory segment: room for the largest
/// payload a client accepts, several times over, while it is in flight.
/// Fast DDS writes the whole segment when it creates the participant (about
/// 1 ms per MiB here), so a larger one slows every start and costs memory.
constexpr uint32_t shared_memory_segment_size = 16u * 1024u * 1024u;

/// Largest discovery sample a participant takes in: room for the most that
/// the allocation limits let a member announce (4 KiB each of properties,
/// user data and partitions) and its locators.
constexpr uint32_t discovery_payload_limit = 32u * 1024u;

/// How many participants on one host find each other through the localhost
/// initial peers (one RTPS port pair each).
constexpr uint32_t host_participant_slots = 64;

/// Settings for a participant named `name`: the participant settings of a
/// default XML profile where Fast DDS loaded one, the host-local default
/// otherwise (shared memory, and UDPv4 on 127.0.0.1 only, no multicast).
ParticipantSettings choose_participant_settings(const std::string& name);

/// choose_participant_settings, then opens `log` with the line that names the
/// settings of participant `name` on `domain`, and logs their warnings.
ParticipantSettings choose_and_log_participant_settings(const std::string& name, uint32_t domain, LogSink& log);

/// The host-local default alone.
eprosima::fastdds::dds::DomainParticipantQos host_local_participant_qos();

}  // namespace moxel::detail
