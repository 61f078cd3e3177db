#pragma once

#include "common/LogSink.h"
#include "participant/ParticipantIds.h"
#include "participant/ParticipantSettings.h"
#include "shared_memory/StaleSharedMemory.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <fastdds/dds/core/status/StatusMask.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantListener.hpp>

namespace moxel::detail {

/// What a participant may be given beyond its domain and name.
struct ParticipantOptions
{
    /// The host-local default's shared-memory segment in bytes; 0: sized to
    /// the room in /dev/shm.
    uint32_t segment_size = 0;
    /// The client's word in the participant's user data ("client=<token>"),
    /// by which its participants know each other; "" for none.
    std::string client_token = {};
};

/// One DDS participant of this library, and everything its start takes:
/// Fast DDS's log routed to `log`, the settings chosen and logged, shared
/// memory admitted or not, stale segments removed beside the start, then the
/// participant itself. The destructor undoes it in reverse order; a
/// constructor that throws leaves nothing behind.
class Participant
{
public:
    /// `log` and `listener` must outlive the participant. Throws
    /// std::runtime_error when Fast DDS refuses to create it.
    Participant(uint32_t domain, const std::string& name, LogSink& log,
                eprosima::fastdds::dds::DomainParticipantListener* listener = nullptr,
                const eprosima::fastdds::dds::StatusMask& mask = eprosima::fastdds::dds::StatusMask::none(),
                ParticipantOptions options = {});
    /// With `settings` chosen already (renew_participant_settings), for a
    /// participant that takes over from another of the same client.
    Participant(uint32_t domain, ParticipantSettings settings, LogSink& log,
                eprosima::fastdds::dds::DomainParticipantListener* listener,
                const eprosima::fastdds::dds::StatusMask& mask, ParticipantOptions options);
    ~Participant();

    Participant(const Participant&) = delete;
    Participant& operator=(const Participant&) = delete;

    eprosima::fastdds::dds::DomainParticipant* get() const { return participant_.get(); }
    eprosima::fastdds::dds::DomainParticipant* operator->() const { return participant_.get(); }

    const ParticipantSettings& settings() const { return settings_; }

    /// Deletes every topic, publisher, subscriber and endpoint the participant
    /// holds, for what must go after them but before the participant.
    void delete_contained_entities();

private:
    /// Fast DDS's log to `log` for as long as it lives; flushed at the end.
    class LogRoute
    {
    public:
        explicit LogRoute(const LogSink& log);
        ~LogRoute();
        LogRoute(const LogRoute&) = delete;
        LogRoute& operator=(const LogRoute&) = delete;

    private:
        const LogSink& log_;
    };

    struct Deleter
    {
        void operator()(eprosima::fastdds::dds::DomainParticipant* participant) const;
    };

    void create(uint32_t domain, LogSink& log, eprosima::fastdds::dds::DomainParticipantListener* listener,
                const eprosima::fastdds::dds::StatusMask& mask, const ParticipantOptions& options);

    LogRoute route_;
    ParticipantSettings settings_;
    std::optional<StaleSegmentCleanup> cleanup_;
    /// Given back only once the participant is gone. None where a profile
    /// chose the participant id.
    std::optional<ParticipantIdLease> id_;
    std::unique_ptr<eprosima::fastdds::dds::DomainParticipant, Deleter> participant_;
};

}  // namespace moxel::detail
