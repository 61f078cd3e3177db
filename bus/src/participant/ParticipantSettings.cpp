#include "participant/ParticipantSettings.h"

#include "moxel/Errors.h"

#include "common/DdsTime.h"
#include "participant/ReceiveGate.h"
#include "participant/SharedMemoryAdmission.h"
#include "security/Credentials.h"
#include "shared_memory/SharedMemoryRoom.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/log/Log.hpp>
#include <fastdds/rtps/transport/TCPTransportDescriptor.h>
#include <fastdds/rtps/transport/SocketTransportDescriptor.h>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastdds/rtps/transport/shared_mem/SharedMemTransportDescriptor.h>
#include <fastrtps/utils/IPLocator.h>

namespace moxel::detail {
namespace {

using namespace eprosima::fastdds::dds;
using eprosima::fastdds::rtps::SharedMemTransportDescriptor;
using eprosima::fastdds::rtps::UDPv4TransportDescriptor;
using eprosima::fastrtps::rtps::IPLocator;
using eprosima::fastrtps::rtps::Locator_t;

Locator_t udp_locator(const char* address)
{
    Locator_t locator;
    locator.kind = LOCATOR_KIND_UDPv4;
    IPLocator::setIPv4(locator, address);
    // Port 0: Fast DDS fills in the well-known port of the domain and participant.
    locator.port = 0;
    return locator;
}

std::string host_local_origin(const DomainParticipantQos& qos)
{
    for (const auto& descriptor : qos.transport().user_transports)
    {
        if (auto shared_memory = std::dynamic_pointer_cast<SharedMemTransportDescriptor>(descriptor))
        {
            return "host-local default transport: shared memory (a segment of " +
                   byte_size_text(shared_memory->segment_size()) +
                   "), and UDPv4 on 127.0.0.1 only, no multicast";
        }
    }
    return "host-local default transport: UDPv4 on 127.0.0.1 only, no multicast (no shared memory)";
}

std::string secure_host_local_origin()
{
    return "host-local default transport for a secure participant: UDPv4 on 127.0.0.1 only, no multicast (no shared "
           "memory, where Fast DDS 2.9.1 stalls encrypted traffic)";
}

const char* environment(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// Fast DDS 2.9.1 stalls encrypted traffic over shared memory: a burst that
// a slower reader takes in late stops its acknowledgments for seconds
// (16 s measured; publish then times out), and bursts of large messages
// overrun the segment. Over UDP on loopback the same traffic flows.
void keep_secure_traffic_off_shared_memory(ParticipantSettings& settings)
{
    if (!uses_shared_memory(settings.qos))
    {
        return;
    }
    if (settings.host_local)
    {
        drop_shared_memory(settings.qos);
        settings.uses_shared_memory = false;
        return;
    }
    settings.warnings.push_back("the participant is secure and its profile gives it shared memory, where Fast DDS "
                                "2.9.1 can stall encrypted traffic for seconds; a profile with UDP alone avoids it");
}

// Fast DDS 2.9.1 builds each message of the authentication handshake in a
// buffer of the smallest transport's maxMessageSize and cannot fragment it:
// a larger one fails with "Cannot serialize ParticipantGenericMessage" and
// the members never authenticate (and one whose request fit but whose reply
// did not aborted on an assertion). So every UDP and TCP transport of a
// secure participant takes at least the handshake's messages; what is
// larger is still cut at that size.
void make_room_for_the_handshake(ParticipantSettings& settings)
{
    const uint32_t needed = settings.security->handshake_bytes;
    for (const auto& descriptor : settings.qos.transport().user_transports)
    {
        auto socket = std::dynamic_pointer_cast<eprosima::fastdds::rtps::SocketTransportDescriptor>(descriptor);
        if (!socket || socket->maxMessageSize >= needed)
        {
            continue;
        }
        const bool tcp = std::dynamic_pointer_cast<eprosima::fastdds::rtps::TCPTransportDescriptor>(descriptor) != nullptr;
        settings.warnings.push_back(std::string("the profile's ") + (tcp ? "TCP" : "UDP") + " maxMessageSize of " +
                                    std::to_string(socket->maxMessageSize) + " bytes is raised to " +
                                    std::to_string(needed) +
                                    " for this secure participant: Fast DDS 2.9.1 sends each message of the "
                                    "authentication handshake (certificate and permissions) in one " +
                                    (tcp ? "message" : "datagram"));
        socket->maxMessageSize = needed;
    }
}

const char* discovery_protocol_name(eprosima::fastrtps::rtps::DiscoveryProtocol_t protocol)
{
    using eprosima::fastrtps::rtps::DiscoveryProtocol_t;
    switch (protocol)
    {
    case DiscoveryProtocol_t::CLIENT: return "CLIENT";
    case DiscoveryProtocol_t::SUPER_CLIENT: return "SUPER_CLIENT";
    case DiscoveryProtocol_t::SERVER: return "SERVER";
    case DiscoveryProtocol_t::BACKUP: return "BACKUP";
    default: return nullptr;
    }
}

// Fast DDS 2.9.1's discovery-server client and server leave out the secure
// discovery endpoints (their security code is commented out): a secure
// member discovers its servers and never authenticates them, and so never
// meets anyone. Refused before a participant exists, naming the cause.
void refuse_secure_discovery_through_servers(const ParticipantSettings& settings)
{
    const auto protocol = settings.qos.wire_protocol().builtin.discovery_config.discoveryProtocol;
    std::string what;
    if (const char* name = discovery_protocol_name(protocol))
    {
        what = std::string("its profile makes it a discovery-server ") + name;
    }
    else if (const char* server = environment("ROS_DISCOVERY_SERVER"))
    {
        what = std::string("ROS_DISCOVERY_SERVER (\"") + server + "\") makes it a discovery-server client";
    }
    else
    {
        return;
    }
    throw moxel::DdsError("the participant is secure and " + what +
                              ", but Fast DDS 2.9.1 cannot authenticate through a discovery server (its secure "
                              "discovery came with Fast DDS 2.10): the members would never meet. Across hosts, a "
                              "secure bus runs with config/multi-host-profile.xml (multicast or initial peers)",
                          2 /* RETCODE_UNSUPPORTED */);
}

}  // namespace

DomainParticipantQos host_local_participant_qos(uint32_t segment_size)
{
    const HostLocalSettings& settings = host_local_settings;
    DomainParticipantQos qos;

    auto shared_memory = std::make_shared<SharedMemTransportDescriptor>();
    shared_memory->segment_size(segment_size);
    shared_memory->port_queue_capacity(shared_memory_port_queue_capacity);
    shared_memory->healthy_check_timeout_ms(shared_memory_health_check_ms);

    auto udp = std::make_shared<UDPv4TransportDescriptor>();
    udp->interfaceWhiteList.emplace_back(settings.address);
    udp->maxInitialPeersRange = settings.participant_slots;

    qos.transport().use_builtin_transports = false;
    qos.transport().user_transports.push_back(shared_memory);
    // Discovery runs over UDP: what reaches it before the participant can
    // take it in (the answers to its first announcement) waits at the gate.
    qos.transport().user_transports.push_back(behind_receive_gate(udp));

    auto& builtin = qos.wire_protocol().builtin;
    // Explicit unicast metatraffic locators keep Fast DDS from adding its
    // default multicast discovery locators; discovery then runs through the
    // localhost initial peers, one slot per participant id on this host.
    builtin.metatrafficUnicastLocatorList.push_back(udp_locator(settings.address));
    builtin.initialPeersList.push_back(udp_locator(settings.address));
    builtin.avoid_builtin_multicast = true;
    builtin.discovery_config.leaseDuration_announcementperiod = to_duration(settings.announcement_period);
    builtin.discovery_config.leaseDuration = to_duration(settings.lease);

    auto& allocation = qos.allocation();
    allocation.participants.maximum = settings.max_participants;
    allocation.readers.maximum = settings.max_readers;
    allocation.writers.maximum = settings.max_writers;
    allocation.data_limits.max_properties = settings.max_properties;
    allocation.data_limits.max_user_data = settings.max_user_data;
    allocation.data_limits.max_partitions = settings.max_partitions;
    return qos;
}

DomainParticipantQos secure_host_local_participant_qos()
{
    DomainParticipantQos qos = host_local_participant_qos();
    drop_shared_memory(qos);
    return qos;
}

ParticipantSettings choose_participant_settings(const std::string& name, uint32_t segment_size)
{
    ParticipantSettings settings;
    auto* factory = DomainParticipantFactory::get_instance();
    // load_profiles() reports success even for a missing or broken file, so
    // a loaded profile shows only as a default QoS that differs from Fast DDS's own.
    factory->load_profiles();
    const DomainParticipantQos& loaded = factory->get_default_participant_qos();
    const char* profiles_file = environment("FASTRTPS_DEFAULT_PROFILES_FILE");

    if (loaded == DomainParticipantQos())
    {
        settings.qos = segment_size > 0 ? host_local_participant_qos(segment_size) : host_local_participant_qos();
        settings.host_local = true;
        if (profiles_file != nullptr)
        {
            settings.warnings.push_back(std::string("FASTRTPS_DEFAULT_PROFILES_FILE is \"") + profiles_file +
                                        "\", but no default participant profile was loaded from it"
                                        " (missing, unreadable or not is_default_profile=\"true\")");
        }
    }
    else
    {
        settings.qos = loaded;
        // A profile that sets no limits of its own gets the host-local
        // default's: Fast DDS's are unbounded.
        if (loaded.allocation() == DomainParticipantQos().allocation())
        {
            settings.qos.allocation() = host_local_participant_qos().allocation();
        }
        settings.origin = std::string("participant settings of the default XML profile") +
                          (profiles_file != nullptr ? std::string(" in \"") + profiles_file + "\""
                                                    : std::string(" in DEFAULT_FASTRTPS_PROFILES.xml"));
    }

    if (const char* server = environment("ROS_DISCOVERY_SERVER"))
    {
        settings.warnings.push_back(std::string("ROS_DISCOVERY_SERVER is \"") + server +
                                    "\": Fast DDS turns this participant into a discovery-server client");
    }

    settings.uses_shared_memory = uses_shared_memory(settings.qos);
    // The discovery readers take what any sender on the network hands them.
    // Fixed buffers bound what a fragment claiming a sample of 4 GiB can make
    // them allocate (the reallocating pool grew the process by gigabytes).
    // The dynamic pools would bound it too, but Fast DDS 2.9.1 drops every
    // empty change they get, and with them the notices of members leaving.
    auto& builtin = settings.qos.wire_protocol().builtin;
    builtin.readerHistoryMemoryPolicy = eprosima::fastrtps::rtps::PREALLOCATED_MEMORY_MODE;
    builtin.readerPayloadSize = discovery_payload_limit;
    settings.qos.name(name);
    return settings;
}

namespace {

// What choose_and_log_participant_settings does before it logs.
ParticipantSettings checked_participant_settings(const std::string& name, uint32_t domain, LogSink& log,
                                                 uint32_t segment_size, const security::SecuritySource& source)
{
    ParticipantSettings settings = choose_participant_settings(name, segment_size);
    settings.security = security::secure_participant_qos(settings.qos, domain, source);
    if (settings.security)
    {
        settings.warnings.insert(settings.warnings.end(), settings.security->warnings.begin(),
                                 settings.security->warnings.end());
        refuse_secure_discovery_through_servers(settings);
        keep_secure_traffic_off_shared_memory(settings);
        make_room_for_the_handshake(settings);
    }
    if (auto refusal = admit_shared_memory(settings.qos, domain, settings.host_local && segment_size == 0, log))
    {
        settings.warnings.insert(settings.warnings.begin(), *refusal);
        settings.uses_shared_memory = false;
    }
    if (settings.host_local)
    {
        settings.origin = settings.security ? secure_host_local_origin() : host_local_origin(settings.qos);
    }
    return settings;
}

}  // namespace

ParticipantSettings renew_participant_settings(const ParticipantSettings& current, const std::string& name,
                                               uint32_t domain, LogSink& log, uint32_t segment_size)
{
    return checked_participant_settings(name, domain, log, segment_size,
                                        current.security ? current.security->source : security::SecuritySource{});
}

ParticipantSettings choose_and_log_participant_settings(const std::string& name, uint32_t domain, LogSink& log,
                                                        uint32_t segment_size)
{
    ParticipantSettings settings =
        checked_participant_settings(name, domain, log, segment_size, security::security_source_from_environment());
    // Fast DDS logs from its own thread: what it said of the profiles
    // follows the line that says which settings are in use.
    eprosima::fastdds::dds::Log::Flush();
    const std::string who = settings.security ? "moxel: secure participant \"" + name + "\" (certificate \"" +
                                                    settings.security->subject + "\")"
                                              : "moxel: participant \"" + name + "\"";
    log.open(who + " on domain " + std::to_string(domain) + " uses the " + settings.origin);
    for (const auto& warning : settings.warnings)
    {
        log("moxel: warning: " + warning);
    }
    return settings;
}

}  // namespace moxel::detail
