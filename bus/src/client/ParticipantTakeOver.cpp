// A participant that takes over from the client's current one, when the
// member's revocation list changes while it runs. Fast DDS 2.9.1 reads the
// list once, when a participant is created, and never ends a session that
// authenticated: a new participant is the only way a running member can
// refuse a member revoked since. It is made before the current one goes, so
// the client's publications and subscriptions carry on:
//
// 1. the new list is read and the credentials checked as at the start (the
//    list signed by the identity CA, not older than the newest taken, not
//    past its next update); a list that fails is logged and changes nothing;
// 2. a participant with it is made, and every publication and subscription
//    gets an endpoint on it beside its current one; every member
//    authenticates afresh with it, the revoked one refused;
// 3. once it has met (or refused) every member the current one met and its
//    endpoints matched theirs (at most take_over_wait), the publications
//    write with the new writers, and the subscriptions hand over to the new
//    readers (which replayed what was delivered: the ledger drops it);
// 4. the current participant goes, with its sessions, the revoked member's
//    among them.
//
// On the client's watch thread (mx-crl-watch), never under the client's
// lock but for moments, never from a callback.
#include "client/MoxelImpl.h"

#include "common/GuidText.h"
#include "security/CredentialFile.h"
#include "security/OpenSsl.h"
#include "security/RevocationCheck.h"

#include <optional>
#include <thread>

using namespace moxel::detail;

namespace {

/// How long the new participant may take to meet the members, and its
/// endpoints to match theirs, before it takes over all the same.
constexpr std::chrono::milliseconds take_over_wait{5000};
/// How long it must have been caught up before it takes over: the other
/// side of a match (a remote writer matching the new reader) follows it.
constexpr std::chrono::milliseconds take_over_settle{100};
/// How often the wait looks: it asks several participants' discovery.
constexpr std::chrono::milliseconds take_over_look{10};
/// How long a publication's current writer may take to have what it wrote
/// acknowledged before the switch, and again before it is deleted.
constexpr std::chrono::milliseconds switch_acknowledgment_wait{2000};

std::string list_text_or_none(const security::SecureIdentity& identity)
{
    return identity.revocation_list_text.empty() ? "no revocation list" : "revocation list " + identity.revocation_list_text;
}

bool same_age(const security::ListAge& a, const security::ListAge& b)
{
    return !security::older_than(a, b) && !security::older_than(b, a);
}

/// Whether the watched list is another than the one `identity` took: quietly
/// false for the same list (touched, or copied again).
bool list_changed(const security::SecureIdentity& identity)
{
    const std::string& file = identity.watched_revocation_list;
    if (!security::something_at(file))
    {
        return identity.revocation_list_age.has_value();
    }
    try
    {
        const security::RevocationList list = security::load_revocation_list(file);
        return !identity.revocation_list_age || !same_age(security::age_of(list.get()), *identity.revocation_list_age);
    }
    catch (const std::exception&)
    {
        // The checks of the credentials say what is wrong with it.
        return true;
    }
}

}  // namespace

void Moxel::Impl::take_over()
{
    const auto started = std::chrono::steady_clock::now();
    // Only this thread changes `participant`: it is read here without the lock.
    const security::SecureIdentity& identity = *participant->settings().security;
    const std::string file = identity.watched_revocation_list;
    const std::string current_prefix = to_text(participant->prefix());
    try
    {
        if (!list_changed(identity))
        {
            return;
        }
        const std::string goes_on =
            "; participant \"" + name + "\" (guid prefix " + current_prefix + ") goes on with " + list_text_or_none(identity);
        ParticipantSettings settings;
        try
        {
            settings = renew_participant_settings(participant->settings(), name, domain, log);
        }
        catch (const std::exception& failure)
        {
            log("moxel: warning: the revocation list \"" + file + "\" changed, and no participant takes it: " +
                failure.what() + goes_on);
            return;
        }
        const security::SecureIdentity& renewed = *settings.security;
        if (identity.revocation_list_age &&
            (!renewed.revocation_list_age ||
             security::older_than(*renewed.revocation_list_age, *identity.revocation_list_age)))
        {
            // Where the member keeps no newest list (a read-only folder), its
            // participant's list is the one to hold the new one against.
            log("moxel: warning: the revocation list \"" + file + "\" is now " +
                (renewed.revocation_list_age ? "list " + renewed.revocation_list_text : std::string("gone")) +
                ", older than the one this participant took: an older list takes revocations back" + goes_on);
            return;
        }
        const std::string list = renewed.revocation_list_text;
        log("moxel: participant \"" + name + "\" (guid prefix " + current_prefix + ") had " +
            list_text_or_none(identity) + "; \"" + file + "\" is now list " + list +
            ": a new participant takes over with it, and every member authenticates again");

        auto next = std::make_unique<ClientParticipant>(domain, std::move(settings), log, type_support, filter_factory,
                                                        client_token);
        {
            std::lock_guard<std::mutex> lock(mutex);
            incoming = std::move(next);
            // What throws here is given up below (give_up_incoming), once the lock is let go.
            for (auto& [topic, publication] : publications)
            {
                publication->add_incoming_writer(incoming->publisher(), incoming->topic_named(topic),
                                                 incoming->discovery());
            }
            for (auto& entry : subscriptions)
            {
                entry.subscription->add_incoming_readers(
                    incoming->subscriber(), incoming->description_for(entry.spec, ++filtered_views),
                    incoming->discovery());
            }
        }

        // Until every member met the new participant, or was refused by it.
        std::optional<std::chrono::steady_clock::time_point> caught_up_since;
        for (auto now = std::chrono::steady_clock::now(); now < started + take_over_wait;
             now = std::chrono::steady_clock::now())
        {
            if (closing())
            {
                give_up_incoming();
                return;
            }
            if (!caught_up())
            {
                caught_up_since.reset();
            }
            else if (!caught_up_since)
            {
                caught_up_since = now;
            }
            else if (now - *caught_up_since >= take_over_settle)
            {
                break;
            }
            std::this_thread::sleep_for(take_over_look);
        }
        const bool in_time = caught_up_since.has_value();

        Endpoints moving;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Endpoints made from now on go on the new participant alone.
            handing_over = true;
            moving = endpoints_locked();
        }
        for (Publication* publication : moving.publications)
        {
            publication->switch_to_incoming_writer(switch_acknowledgment_wait);
        }
        for (Subscription* subscription : moving.subscriptions)
        {
            subscription->hand_over_to_incoming_readers();
        }
        std::unique_ptr<ClientParticipant> previous;
        {
            std::lock_guard<std::mutex> lock(mutex);
            previous = std::move(participant);
            participant = std::move(incoming);
            handing_over = false;
        }
        previous->discovery()->retire();
        for (Publication* publication : moving.publications)
        {
            publication->drop_writer_left_behind(switch_acknowledgment_wait);
        }
        for (Subscription* subscription : moving.subscriptions)
        {
            subscription->drop_readers_left_behind();
        }

        std::string not_met, refused;
        std::size_t met_count = 0;
        for (const auto& prefix : previous->discovery()->met_participants())
        {
            const auto acquaintance = participant->discovery()->acquaintance(prefix);
            const eprosima::fastrtps::rtps::GUID_t member(prefix, eprosima::fastrtps::rtps::c_EntityId_RTPSParticipant);
            if (acquaintance == Discovery::Acquaintance::met)
            {
                ++met_count;
            }
            else if (acquaintance == Discovery::Acquaintance::refused)
            {
                refused += (refused.empty() ? "" : ", ") + previous->discovery()->describe_owner(member);
            }
            else
            {
                not_met += (not_met.empty() ? "" : ", ") + previous->discovery()->describe_owner(member);
            }
        }
        const std::string new_prefix = to_text(participant->prefix());
        previous.reset();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        log("moxel: participant \"" + name + "\" (guid prefix " + new_prefix + ") took over from guid prefix " +
            current_prefix + " with list " + list + " in " + std::to_string(took.count()) + " ms: " +
            std::to_string(met_count) + " member(s) authenticated again" +
            (refused.empty() ? std::string() : ", refused: " + refused) +
            (not_met.empty() ? std::string()
                               : ", not met again " + std::string(in_time ? "" : "within " +
                                                                                std::to_string(take_over_wait.count()) +
                                                                                " ms") +
                                     ": " + not_met));
    }
    catch (const std::exception& failure)
    {
        give_up_incoming();
        log("moxel: warning: participant \"" + name + "\" (guid prefix " + current_prefix +
            ") could not take over with the revocation list \"" + file + "\": " + failure.what() +
            "; it goes on with " + list_text_or_none(identity));
    }
}

Moxel::Impl::Endpoints Moxel::Impl::endpoints_locked() const
{
    Endpoints endpoints;
    for (const auto& [topic, publication] : publications)
    {
        endpoints.publications.push_back(publication.get());
    }
    for (const auto& entry : subscriptions)
    {
        endpoints.subscriptions.push_back(entry.subscription.get());
    }
    return endpoints;
}

bool Moxel::Impl::caught_up() const
{
    const Discovery& current = *participant->discovery();
    const Discovery& next = *incoming->discovery();
    for (const auto& prefix : current.met_participants())
    {
        const auto acquaintance = next.acquaintance(prefix);
        if (acquaintance != Discovery::Acquaintance::met && acquaintance != Discovery::Acquaintance::refused)
        {
            return false;
        }
    }
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [topic, publication] : publications)
    {
        if (!publication->incoming_writer_caught_up())
        {
            return false;
        }
    }
    for (const auto& entry : subscriptions)
    {
        if (!entry.subscription->incoming_readers_caught_up())
        {
            return false;
        }
    }
    return true;
}

void Moxel::Impl::give_up_incoming()
{
    std::unique_ptr<ClientParticipant> next;
    Endpoints moving;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!incoming)
        {
            return;
        }
        next = std::move(incoming);
        handing_over = false;
        moving = endpoints_locked();
    }
    for (Publication* publication : moving.publications)
    {
        publication->drop_writer_left_behind(std::chrono::milliseconds(0));
    }
    for (Subscription* subscription : moving.subscriptions)
    {
        subscription->drop_readers_left_behind();
    }
}
