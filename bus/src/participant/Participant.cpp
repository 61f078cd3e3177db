#include "participant/Participant.h"

#include "common/ThreadName.h"
#include "common/UserData.h"
#include "participant/FastddsLogRouter.h"
#include "participant/ReceiveGate.h"
#include "participant/TcpListeningPorts.h"
#include "participant/TcpSendQueue.h"
#include "shared_memory/KilledMembersPorts.h"

#include <set>
#include <stdexcept>

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/log/Log.hpp>
#include <fastrtps/xmlparser/XMLProfileManager.h>

namespace moxel::detail {

using namespace eprosima::fastdds::dds;

Participant::LogRoute::LogRoute(const LogSink& log) : log_(log)
{
    FastddsLogRouter::add(&log_);
}

Participant::LogRoute::~LogRoute()
{
    // What Fast DDS said while the participant went still reaches the log.
    Log::Flush();
    FastddsLogRouter::remove(&log_);
}

void Participant::Deleter::operator()(DomainParticipant* participant) const
{
    participant->delete_contained_entities();
    DomainParticipantFactory::get_instance()->delete_participant(participant);
}

namespace {

// The participant ids that participants of this process hold which this
// library did not make (the application's own, through Fast DDS's factory):
// Fast DDS keeps the id in the last four bytes of the GUID prefix, least
// significant first.
std::set<int32_t> ids_of_other_participants()
{
    std::set<int32_t> ids;
    auto* factory = DomainParticipantFactory::get_instance();
    // The domains whose ports the standard mapping has room for.
    constexpr uint32_t last_domain = 232;
    for (uint32_t domain = 0; domain <= last_domain; ++domain)
    {
        for (const DomainParticipant* participant : factory->lookup_participants(domain))
        {
            const auto& prefix = participant->guid().guidPrefix.value;
            ids.insert(static_cast<int32_t>(static_cast<uint32_t>(prefix[8]) | static_cast<uint32_t>(prefix[9]) << 8 |
                                            static_cast<uint32_t>(prefix[10]) << 16 |
                                            static_cast<uint32_t>(prefix[11]) << 24));
        }
    }
    return ids;
}

// Fast DDS 2.9.1 hands a sample to a reader of its own process by a direct
// call, and when that reader's history is full it marks the sample
// unacknowledged and never offers it again (such a reader sends no
// acknowledgments to ask for it): a reliable writer's history then stays
// full for good and every publish times out. Through the transports the
// reader asks for what it missed. The setting is the process's, read when
// endpoints match, so it is set before this participant exists, after the
// default XML profile (whose library settings would replace it).
void deliver_within_the_process_through_transports()
{
    using eprosima::fastrtps::xmlparser::XMLProfileManager;
    DomainParticipantFactory::get_instance()->load_profiles();
    if (XMLProfileManager::library_settings().intraprocess_delivery != eprosima::fastrtps::INTRAPROCESS_OFF)
    {
        eprosima::fastrtps::LibrarySettingsAttributes settings = XMLProfileManager::library_settings();
        settings.intraprocess_delivery = eprosima::fastrtps::INTRAPROCESS_OFF;
        XMLProfileManager::library_settings(settings);
    }
}

}  // namespace

Participant::Participant(uint32_t domain, const std::string& name, LogSink& log, DomainParticipantListener* listener,
                         const StatusMask& mask, ParticipantOptions options)
    : route_(log)
    , settings_(choose_and_log_participant_settings(name, domain, log, options.segment_size))
{
    create(domain, log, listener, mask, options);
}

Participant::Participant(uint32_t domain, ParticipantSettings settings, LogSink& log,
                         DomainParticipantListener* listener, const StatusMask& mask, ParticipantOptions options)
    : route_(log), settings_(std::move(settings))
{
    create(domain, log, listener, mask, options);
}

void Participant::create(uint32_t domain, LogSink& log, DomainParticipantListener* listener, const StatusMask& mask,
                         const ParticipantOptions& options)
{
    if (settings_.uses_shared_memory)
    {
        cleanup_.emplace(log);
    }
    refuse_unbindable_tcp_listening_ports(settings_.qos, settings_.qos.name().to_string());
    if (!options.client_token.empty())
    {
        const auto& data = settings_.qos.user_data().data_vec();
        const std::string user_data =
            with_moxel_word(std::string(data.begin(), data.end()), "client", options.client_token);
        settings_.qos.user_data().data_vec(std::vector<eprosima::fastrtps::rtps::octet>(user_data.begin(), user_data.end()));
    }
    put_transports_behind_gates(settings_.qos);
    queue_tcp_sends(settings_.qos);
    // Before the participant exists: its segment's first allocation may come
    // at once, and its warning is told apart by this count.
    if (settings_.uses_shared_memory)
    {
        FastddsLogRouter::expect_new_segment();
    }
    auto& participant_id = settings_.qos.wire_protocol().participant_id;
    if (participant_id < 0)
    {
        participant_id = id_.emplace(ids_of_other_participants()).id();
    }
    deliver_within_the_process_through_transports();
    {
        std::optional<KilledMembersPorts> killed_members_ports;
        if (settings_.uses_shared_memory)
        {
            killed_members_ports.emplace();
            for (const uint32_t port : killed_members_ports->held())
            {
                log("moxel: shared-memory port " + std::to_string(port) +
                    " of a killed member is still mapped by a live process, which would not see it reset: "
                    "participant \"" + settings_.qos.name().to_string() + "\" listens on another port");
            }
        }
        // Fast DDS starts the participant's threads here.
        ProgramNameForFastddsThreads fastdds_threads;
        participant_.reset(
            DomainParticipantFactory::get_instance()->create_participant(domain, settings_.qos, listener, mask));
    }
    if (!participant_)
    {
        if (settings_.uses_shared_memory)
        {
            FastddsLogRouter::forget_new_segment();
        }
        throw std::runtime_error("cannot create the bus participant \"" + settings_.qos.name().to_string() +
                                 "\" on domain " + std::to_string(domain) +
                                 ": Fast DDS refused it (see the fastdds log lines)");
    }
    // Enabled now: its message receivers are registered.
    open_receive_gates(settings_.qos);
}

Participant::~Participant()
{
    participant_.reset();
    cleanup_.reset();
}

void Participant::delete_contained_entities()
{
    participant_->delete_contained_entities();
}

}  // namespace moxel::detail
