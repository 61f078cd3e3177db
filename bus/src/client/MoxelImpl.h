#pragma once

#include "moxel/Moxel.h"

#include "client/ClientParticipant.h"
#include "common/LogSink.h"
#include "common/PeriodicTask.h"
#include "pubsub/Publication.h"
#include "pubsub/Subscription.h"
#include "security/RevocationListWatch.h"
#include "wire/FieldFilter.h"
#include "wire/WireType.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fastdds/dds/topic/TypeSupport.hpp>

/// What a Moxel client is made of. Its participant (ClientParticipant) can
/// change while it runs: when its revocation list changes, a new one takes
/// over (ParticipantTakeOver.cpp), and the publications and subscriptions,
/// which live as long as the client, move their endpoints to it.
struct Moxel::Impl
{
    Impl(uint32_t domain_id, const ClientSettings& settings, std::string participant_name, LogFunction log_function);
    ~Impl() { stop(); }

    void stop();

    // On a secure bus, a refusal of the permissions named here: Fast DDS
    // would only refuse the endpoint, without a reason. Caller holds `mutex`.
    void check_permission(const std::string& topic, bool publish);

    // Publications live as long as the client, so the reference outlasts the lock.
    moxel::detail::Publication& publication_on(const std::string& topic);

    void create_pub(const std::string& topic);
    void subscribe(moxel::detail::SubscriptionSpec spec, MessageFunction on_message, WireSampleFunction on_sample);

    /// The participant that new endpoints go on, and the one they go on
    /// beside it while another takes over (or null). Caller holds `mutex`.
    moxel::detail::ClientParticipant& participant_for_new_endpoints() const;
    moxel::detail::ClientParticipant* also_for_new_endpoints() const;

    /// On the watch's thread: when the revocation list changed and is newer
    /// than the one the participant took, a new participant takes over with
    /// it (ParticipantTakeOver.cpp). Never throws: what goes wrong is logged
    /// and the current participant goes on.
    void take_over();

    /// Whether the client is closing: a take-over under way is given up.
    bool closing() const { return closing_; }
    /// Whether the take-over's participant has met or been refused by every
    /// member the current one met, and the endpoints on it have matched.
    bool caught_up() const;
    /// Gives up the participant taking over, and what was made on it.
    void give_up_incoming();

    /// The client's publications and subscriptions, which live as long as
    /// it does. Caller holds `mutex`.
    struct Endpoints
    {
        std::vector<moxel::detail::Publication*> publications;
        std::vector<moxel::detail::Subscription*> subscriptions;
    };
    Endpoints endpoints_locked() const;

    moxel::detail::LogSink log;
    std::atomic<bool> closing_{false};
    uint32_t domain;
    uint16_t client_setting;
    moxel::Delivery delivery;
    std::string name;
    /// The word by which this client's participants know each other.
    std::string client_token;
    eprosima::fastdds::dds::TypeSupport type_support{new moxel::detail::WireType()};
    moxel::detail::FieldFilterFactory filter_factory;
    std::chrono::steady_clock::time_point created;

    mutable std::mutex mutex;  // guards what follows
    std::unique_ptr<moxel::detail::ClientParticipant> participant;
    /// The participant taking over, from its creation until it has.
    std::unique_ptr<moxel::detail::ClientParticipant> incoming;
    /// Set once the endpoints move to `incoming`: new ones go there alone.
    bool handing_over = false;
    using PublicationMap = std::map<std::string, std::unique_ptr<moxel::detail::Publication>>;
    PublicationMap publications;
    /// The entry publication_on found last (see there).
    std::atomic<const PublicationMap::value_type*> last_publication{nullptr};
    struct SubscriptionEntry
    {
        moxel::detail::SubscriptionSpec spec;
        std::unique_ptr<moxel::detail::Subscription> subscription;
    };
    std::vector<SubscriptionEntry> subscriptions;
    unsigned filtered_views = 0;

    // Last: they run until stopped, and read the above.
    std::unique_ptr<moxel::detail::PeriodicTask> history_check;
    std::unique_ptr<moxel::detail::security::RevocationListWatch> revocation_watch;
};
