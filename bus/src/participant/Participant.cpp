#include "participant/Participant.h"

#include "common/ThreadName.h"
#include "participant/FastddsLogRouter.h"
#include "participant/ReceiveGate.h"

#include <stdexcept>

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/log/Log.hpp>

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

Participant::Participant(uint32_t domain, const std::string& name, LogSink& log, DomainParticipantListener* listener,
                         const StatusMask& mask, ParticipantOptions options)
    : route_(log)
    , settings_(choose_and_log_participant_settings(name, domain, log, options.segment_size))
{
    if (settings_.uses_shared_memory)
    {
        cleanup_.emplace(log);
    }
    put_transports_behind_gates(settings_.qos);
    // Before the participant exists: its segment's first allocation may come
    // at once, and its warning is told apart by this count.
    if (settings_.uses_shared_memory)
    {
        FastddsLogRouter::expect_new_segment();
    }
    {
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
        throw std::runtime_error("cannot create the bus participant \"" + name + "\" on domain " +
                                 std::to_string(domain) + ": Fast DDS refused it (see the fastdds log lines)");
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
