#pragma once

#include "common/GuidText.h"
#include "common/LogSink.h"
#include "discovery/EndpointFacts.h"
#include "moxel/BusSnapshot.h"
#include "moxel/Types.h"
#include "security/SecurityWatch.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <fastdds/dds/domain/DomainParticipantListener.hpp>
#include <fastdds/rtps/common/Guid.h>
#include <fastdds/rtps/participant/ParticipantDiscoveryInfo.h>

namespace moxel::detail {

/// Told of the remote writers on one topic as discovery finds them. Called
/// on Fast DDS's discovery thread with the discovery lock held: it must not
/// call Fast DDS or Discovery.
class WriterObserver
{
public:
    virtual ~WriterObserver() = default;
    virtual void writer_discovered(const eprosima::fastrtps::rtps::GUID_t& writer, const EndpointFacts& facts) = 0;
};

/// What one participant knows of the bus: the remote participants, their
/// writers and readers per topic, and which readers its own publishers have
/// matched. Logs the comings and goings of participants; publishers wait on
/// it for discovery to settle, and surveys take snapshots of it.
class Discovery final : public eprosima::fastdds::dds::DomainParticipantListener
{
public:
    using Clock = std::chrono::steady_clock;
    using GUID_t = eprosima::fastrtps::rtps::GUID_t;

    explicit Discovery(const LogSink& log) : log_(log), security_(log) {}

    /// What a secure participant learns of the others' security.
    security::SecurityWatch& security() { return security_; }

    void set_local_prefix(const eprosima::fastrtps::rtps::GuidPrefix_t& prefix);

    /// The word "client=<token>" in the user data of this client's
    /// participants: a participant that announces it is this client's own
    /// (the one it takes over from, or the one taking over), no member of
    /// the bus, and its endpoints count as this participant's.
    void set_own_client(const std::string& token);

    /// Where this participant stands with a remote participant.
    enum class Acquaintance
    {
        /// Not discovered, or gone.
        unknown,
        /// Discovered; its endpoints have not come (on a secure bus: not authenticated yet).
        discovered,
        /// Its endpoints came.
        met,
        /// It failed authentication here.
        refused,
    };
    Acquaintance acquaintance(const eprosima::fastrtps::rtps::GuidPrefix_t& prefix) const;

    /// The remote participants whose endpoints came.
    std::vector<eprosima::fastrtps::rtps::GuidPrefix_t> met_participants() const;

    /// Whether this participant's publisher on `topic` has matched every
    /// remote reader on it that discovery announced.
    bool matched_every_reader(const std::string& topic) const;

    /// Ends every wait on this participant's discovery: its client has taken
    /// over with another participant, whose discovery the waits go on with.
    void retire();
    bool retired() const;

    /// "participant "NAME"", or the GUID prefix for a participant not (yet) known.
    std::string describe_owner(const GUID_t& endpoint) const;

    /// Records a match change of this participant's publisher on `topic`.
    void publisher_matched(const std::string& topic, const GUID_t& reader, bool matched);

    /// Waits until at least one remote participant is known, each announced
    /// at least one endpoint, every remote reader discovered on `topic` is
    /// matched, and no discovery event came in for a short settling time; or
    /// until `deadline`.
    void wait_until_settled(const std::string& topic, Clock::time_point deadline);

    /// Waits until `count` remote readers on `topic` are matched; false at `deadline`.
    bool wait_for_matched_readers(const std::string& topic, std::size_t count, Clock::time_point deadline);

    /// Waits until `count` remote readers on `topic` are matched and, for
    /// `quiet`, no reader on `topic` was discovered, changed, lost, matched
    /// or unmatched, and no participant appeared whose endpoints are not
    /// known yet; false at `deadline`.
    bool wait_for_settled_readers(const std::string& topic, std::size_t count, Clock::duration quiet,
                                  Clock::time_point deadline);

    /// The remote subscriptions that this participant's publisher on `topic`
    /// has matched, and on how many participants.
    moxel::MatchedSubscribers matched_readers(const std::string& topic) const;

    /// The remote participants and their endpoints, sorted, with the
    /// writer-reader pairs that cannot match.
    moxel::BusSnapshot snapshot() const;

    /// Tells `observer` of every remote writer on `topic`, those known now
    /// first; until remove_writer_observer.
    void add_writer_observer(const std::string& topic, WriterObserver* observer);
    void remove_writer_observer(WriterObserver* observer);

    /// What discovery announced of the remote writers on `topic`.
    std::vector<std::pair<GUID_t, EndpointFacts>> writers_on(const std::string& topic) const;

    void on_participant_discovery(eprosima::fastdds::dds::DomainParticipant* participant,
                                  eprosima::fastrtps::rtps::ParticipantDiscoveryInfo&& info) override;
    void on_subscriber_discovery(eprosima::fastdds::dds::DomainParticipant* participant,
                                 eprosima::fastrtps::rtps::ReaderDiscoveryInfo&& info) override;
    void on_publisher_discovery(eprosima::fastdds::dds::DomainParticipant* participant,
                                eprosima::fastrtps::rtps::WriterDiscoveryInfo&& info) override;
    void onParticipantAuthentication(eprosima::fastdds::dds::DomainParticipant* participant,
                                     eprosima::fastrtps::rtps::ParticipantAuthenticationInfo&& info) override;

private:
    bool settled_locked(const std::string& topic, Clock::time_point now) const;
    bool every_reader_matched_locked(const std::string& topic) const;
    moxel::MatchedSubscribers matched_remote_locked(const std::string& topic) const;
    /// When discovery last brought a publisher on `topic` news of its readers.
    Clock::time_point last_reader_news_locked(const std::string& topic) const;
    bool is_local(const GUID_t& guid) const
    {
        return guid.guidPrefix == local_prefix_ || own_participants_.count(guid.guidPrefix) > 0;
    }
    /// Whether `info` is of one of this client's own participants; records it if so.
    bool own_participant_locked(const eprosima::fastrtps::rtps::ParticipantDiscoveryInfo& info);
    void touch_locked() { last_event_ = Clock::now(); }

    const LogSink& log_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    eprosima::fastrtps::rtps::GuidPrefix_t local_prefix_;
    std::string own_client_;
    std::set<eprosima::fastrtps::rtps::GuidPrefix_t> own_participants_;
    bool retired_ = false;
    struct RemoteParticipant
    {
        std::string name;
        // Whether any of its endpoints was announced yet: until then, its
        // endpoint discovery is still under way.
        bool endpoints_seen = false;
        Clock::time_point discovered_at = Clock::now();
    };
    struct RemoteEndpoint
    {
        std::string topic;
        bool is_writer = false;
        EndpointFacts facts;
    };
    /// Records a remote endpoint's announcement (`present`) or departure.
    void endpoint_changed(const GUID_t& guid, RemoteEndpoint endpoint, bool present);
    moxel::BusMember member_locked(const eprosima::fastrtps::rtps::GuidPrefix_t& prefix) const;

    std::map<eprosima::fastrtps::rtps::GuidPrefix_t, RemoteParticipant> participants_;
    std::map<GUID_t, RemoteEndpoint> endpoints_;
    std::map<std::string, std::set<GUID_t>> matched_readers_;
    std::multimap<std::string, WriterObserver*> writer_observers_;
    Clock::time_point last_event_ = Clock::now();
    const Clock::time_point created_ = last_event_;
    /// When a reader on the topic last came, changed, went, or (un)matched.
    std::map<std::string, Clock::time_point> last_reader_change_;
    security::SecurityWatch security_;
};


}  // namespace moxel::detail
