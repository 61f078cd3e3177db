#pragma once

#include "common/LogSink.h"

#include <memory>
#include <string>
#include <vector>

#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>

namespace moxel::detail {

namespace security {
struct SecureIdentity;
}

/// The participant settings a client starts with, and why.
struct ParticipantSettings
{
    eprosima::fastdds::dds::DomainParticipantQos qos;
    /// One sentence for the first log line: which settings are in use.
    std::string origin;
    /// Whether these are the host-local default (not an XML profile's).
    bool host_local = false;
    /// Whether a shared-memory transport is among the participant's transports.
    bool uses_shared_memory = false;
    /// Warnings to log right after it.
    std::vector<std::string> warnings;
    /// Who the participant is on a secure bus; null when security is off.
    std::shared_ptr<const security::SecureIdentity> security;
};

/// Size of a participant's shared-memory segment where nothing says better
/// (the start itself sizes it to the room in /dev/shm). Fast DDS writes the
/// whole segment when it creates the participant (about 1 ms per MiB here),
/// so a larger one slows every start and costs memory.
constexpr uint32_t shared_memory_segment_size = 1024u * 1024u;

/// Descriptors in each shared-memory port's queue: a full queue drops
/// messages, which then wait for the next heartbeat to be repaired.
constexpr uint32_t shared_memory_port_queue_capacity = 4096;

/// Health-check timeout of the shared-memory ports a participant creates.
/// Fast DDS 2.9.1 wakes an idle port's listener every third of it, and a
/// sender that opens the port in the moment after a watchdog check and before
/// the listener's next wake-up finds it "not healthy" and sleeps a third of it
/// (in the receive thread that matched the reader): with Fast DDS's 1 s, a
/// new member's first message to an idle member waited 333 ms in about one
/// start in ten. A third of this is at most 50 ms, in about one start in 50;
/// the watchdog still gives a listener a whole second to wake.
constexpr uint32_t shared_memory_health_check_ms = 150;

/// Largest discovery sample a participant takes in: room for the most that
/// the allocation limits let a member announce (4 KiB each of properties,
/// user data and partitions) and its locators.
constexpr uint32_t discovery_payload_limit = 32u * 1024u;

/// How many participants on one host find each other through the localhost
/// initial peers (one RTPS port pair each). 63 is what the last domain, 232,
/// has room for: its participant 62 listens on ports 65534 and 65535, and a
/// 64th initial peer would be port 65536, at which Fast DDS ends the process.
constexpr uint32_t host_participant_slots = 63;

/// What the host-local default is made of, in one place: the client builds
/// its participant QoS from it, and the member profile of a secure bus is
/// written from it.
struct HostLocalSettings
{
    /// The one address of its UDP transport, its initial peers and its
    /// metatraffic locators.
    const char* address = "127.0.0.1";
    uint32_t participant_slots = host_participant_slots;
    /// A participant announcement lost at start-up is repeated after this
    /// period; Fast DDS's 3 s default let matching wait for seconds.
    std::chrono::milliseconds announcement_period{500};
    std::chrono::seconds lease{10};
    /// Bounds of what remote members can make a participant keep (Fast DDS's
    /// own are unbounded).
    uint32_t max_participants = 1024;
    uint32_t max_readers = 1024;
    uint32_t max_writers = 1024;
    uint32_t max_properties = 4096;
    uint32_t max_user_data = 4096;
    uint32_t max_partitions = 4096;
};

inline constexpr HostLocalSettings host_local_settings{};

/// Settings for a participant named `name`: the participant settings of a
/// default XML profile where Fast DDS loaded one, the host-local default
/// otherwise (shared memory, and UDPv4 on 127.0.0.1 only, no multicast).
/// `segment_size` is the host-local default's shared-memory segment; 0 sizes
/// it to the room in /dev/shm.
ParticipantSettings choose_participant_settings(const std::string& name, uint32_t segment_size = 0);

/// choose_participant_settings, then security where it is asked for (its
/// credentials verified first: a std::runtime_error names the file at
/// fault), then admit_shared_memory (which may take shared memory out),
/// then opens `log` with the line that names the settings of participant
/// `name` on `domain`, and logs their warnings.
ParticipantSettings choose_and_log_participant_settings(const std::string& name, uint32_t domain, LogSink& log,
                                                        uint32_t segment_size = 0);

/// The settings of a participant that takes over from one with `current`
/// settings, in the same client: chosen again as at the client's start,
/// with the credentials from the same source verified again (a revocation
/// list that changed among them: a std::runtime_error names the file at
/// fault). Logs only what admitting shared memory says.
ParticipantSettings renew_participant_settings(const ParticipantSettings& current, const std::string& name,
                                               uint32_t domain, LogSink& log, uint32_t segment_size = 0);

/// The host-local default alone, with a shared-memory segment of `segment_size` bytes.
eprosima::fastdds::dds::DomainParticipantQos host_local_participant_qos(
    uint32_t segment_size = shared_memory_segment_size);

/// The host-local default of a secure participant: without shared memory,
/// where Fast DDS 2.9.1 stalls encrypted traffic.
eprosima::fastdds::dds::DomainParticipantQos secure_host_local_participant_qos();

}  // namespace moxel::detail
