#pragma once

#include "moxel/Errors.h"
#include "moxel/Export.h"
#include "moxel/Types.h"
#include "moxel/WireSample.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace moxel {
struct BusSnapshot;
}

/// Publish/subscribe client of the message bus, on Fast DDS.
///
/// One client is one DDS participant. Messages are records of five texts and a
/// payload, carried on named topics with the wire type "moxel::BusMessage".
///
/// Threads. Every member may be called from any thread. The client calls
/// user code on two kinds of threads of its own, never on the caller's and
/// never with a lock of the client held:
/// - `log` on the client's log thread, one line at a time, in the order the
///   lines were logged, from construction until the destructor has returned;
/// - each subscription's `on_message` on that subscription's delivery
///   thread: one message at a time, in the order they were taken, and each
///   writer's messages in the order it wrote them. Two subscriptions deliver
///   side by side; a slow callback holds up its own subscription only.
/// Inside either callback, user code may publish, create publishers and
/// subscriptions (on this client or another), construct and destroy other
/// clients, and wait for subscribers or acknowledgments; what it throws is
/// logged and the client goes on. It must not destroy the client whose
/// callback is running (the destructor waits for that very callback: it
/// stops the process with a message instead of hanging).
///
/// The latency mode (ClientSettings::delivery = moxel::Delivery::receive_thread)
/// runs `on_message` on the thread that took the message instead, most often
/// Fast DDS's receive thread of the participant: one hand-off less per
/// message. The order and the counts stay (each message once, each writer's
/// in order, one at a time per subscription, drops counted), but that
/// thread also brings the participant's acknowledgments, its discovery and
/// every other message, so the callback must return quickly, and:
/// - `publish` on a latency-mode client never waits there: with no room at
///   once it throws moxel::PublishTimeout (the acknowledgments that make
///   room would come on the very thread that waits for them);
/// - the waits (`wait_for_subscribers`, `wait_for_settled_subscribers`,
///   `wait_for_acknowledgments`), `create_pub`, `create_sub`,
///   `create_wire_sub` and constructing a client, on any client, throw
///   moxel::ForbiddenInCallback;
/// - destroying any client there stops the process with a message.
/// A sample that a publish of this process hands to a reader of the same
/// process, and one that comes while a callback runs on that thread, is
/// delivered from the subscription's delivery thread under the same rules.
/// The log callback stays on the log thread.
class MOXEL_PUBLIC Moxel
{
public:
    /// Receives one diagnostic line per call, without a trailing newline.
    using LogFunction = moxel::LogFunction;

    /// Receives one message: source, dest, type, aux1, aux2, payload.
    using MessageFunction = moxel::MessageFunction;

    /// Receives one message with the bytes it came as (see WireSample.h).
    using WireSampleFunction = moxel::WireSampleFunction;
    /// Largest payload `publish` accepts, in bytes.
    static constexpr uint64_t max_payload_size = 4u * 1024u * 1024u;

    /// The `client_setting` of the bus's own programs: `publish` waits up to
    /// 3 s for room.
    static constexpr uint16_t default_client_setting = 3000;

    /// Joins the bus on `domain_id` as a participant named `participant_name`.
    ///
    /// `client_setting` is the longest time, in milliseconds, that `publish`
    /// waits for room when a subscriber does not keep up, before it throws.
    /// Throws std::invalid_argument for a `domain_id` beyond `max_domain_id`
    /// or a `participant_name` holding a NUL,
    /// std::runtime_error when the participant cannot be created
    /// (moxel::DdsError when Fast DDS refuses a step of its set-up).
    ///
    /// Secure when MOXEL_SECURITY_DIR names a member folder (made by `moxel
    /// security enroll`) or the default XML profile carries dds.sec.*
    /// properties: the credentials are verified first, and a std::runtime_error
    /// names the file and the fault; it never falls back to an unsecured participant.
    Moxel(uint32_t domain_id, uint16_t client_setting, std::string participant_name, LogFunction log);

    /// How a client behaves: its publish wait and its delivery (see Types.h).
    using ClientSettings = moxel::ClientSettings;

    /// Joins the bus as the constructor above does, with `settings` (the
    /// latency mode among them: see the class comment). Throws as the
    /// constructor above does, and moxel::ForbiddenInCallback inside a
    /// latency-mode callback.
    Moxel(uint32_t domain_id, const ClientSettings& settings, std::string participant_name, LogFunction log);
    ~Moxel();

    Moxel(const Moxel&) = delete;
    Moxel& operator=(const Moxel&) = delete;

    /// Declares publishing on `topic`; a second call for the same topic does nothing.
    /// Throws std::invalid_argument for a topic name holding a NUL.
    ///
    /// On a secure bus, throws moxel::PermissionDenied (a std::runtime_error)
    /// naming the topic when the participant's permissions do not grant it.
    void create_pub(std::string topic);

    /// Subscribes to `topic`; `on_message` gets every message the filter accepts.
    ///
    /// The filter uses the DDS content-filter grammar over the fields source,
    /// dest, type, aux1 and aux2; an empty expression accepts every message.
    /// Throws std::invalid_argument naming the expression when it is invalid
    /// or the topic name when it holds a NUL,
    /// and on a secure bus moxel::PermissionDenied when the participant's
    /// permissions do not grant subscribing to `topic`.
    void create_sub(std::string topic, MessageFunction on_message, std::string filter_expression,
                    std::vector<std::string> filter_parameters);

    /// Subscribes to `topic` as create_sub does (the same filter, the same
    /// delivery: each message once, in its writer's order, or dropped for a
    /// counted reason), but `on_sample` gets each message with its
    /// serialized bytes, time stamps and writer. From the first such
    /// subscription on, every sample this client receives is also copied as
    /// it comes off the wire: meant for clients that record or forward.
    void create_wire_sub(std::string topic, WireSampleFunction on_sample, std::string filter_expression,
                         std::vector<std::string> filter_parameters);
    /// Sends one message on `topic`, copying `length` bytes from `data`.
    ///
    /// Throws std::invalid_argument for a topic without `create_pub`, a null
    /// `data` with a non-zero length, a payload over `max_payload_size` or a
    /// text holding a NUL (DDS strings cannot carry one),
    /// moxel::PublishTimeout (a std::runtime_error) when no room was freed
    /// within `client_setting` ms, and moxel::DdsError when Fast DDS refuses
    /// the message otherwise.
    void publish(std::string topic, std::string source, std::string dest, std::string type, void* data,
                 uint64_t length, std::string aux1, std::string aux2);

    /// One message to publish, its fields borrowed (see Types.h).
    using OutgoingMessage = moxel::OutgoingMessage;

    /// Sends `message` on `topic` as the publish above does, with the same
    /// errors, without copying its texts on the way: for a sender that
    /// publishes at a high rate.
    void publish(const std::string& topic, const OutgoingMessage& message);

    /// Waits until the publisher on `topic` has matched at least `count`
    /// subscriptions of other participants; false when `timeout` ran out first.
    ///
    /// It returns as soon as `count` have matched: on a bus whose discovery
    /// is still under way (a fresh client among many members) others match
    /// later, and what is published before reaches them only as late
    /// joiners, if at all (docs/delivery-and-filters.md). To wait for them
    /// too: wait_for_settled_subscribers.
    bool wait_for_subscribers(const std::string& topic, std::size_t count, std::chrono::milliseconds timeout);

    /// The subscriptions of other participants that a publisher has matched
    /// (see Types.h).
    using MatchedSubscribers = moxel::MatchedSubscribers;

    /// What the publisher on `topic` has matched now.
    MatchedSubscribers matched_subscribers(const std::string& topic) const;

    /// Waits until the publisher on `topic` has matched at least `count`
    /// subscriptions of other participants and discovery has settled: for
    /// `settle`, no reader on `topic` was discovered, changed, lost, matched
    /// or unmatched, and no participant appeared whose endpoints are still
    /// to come (members with only other topics do not hold the wait). False
    /// when `timeout` ran out first (matched_subscribers then says what
    /// matched so far).
    ///
    /// Participants of the host-local default announce themselves every
    /// 0.5 s, so a `settle` of 1 s also waits out one lost announcement;
    /// those of config/multi-host-profile.xml every 6 s, where it waits for
    /// the answers every member sends a new participant at once, and
    /// `count` for a lost one. What settles is what discovery can reach:
    /// a member that starts later, or whose discovery stalls longer than
    /// `settle`, is not waited for.
    bool wait_for_settled_subscribers(const std::string& topic, std::size_t count, std::chrono::milliseconds settle,
                                      std::chrono::milliseconds timeout);

    /// Waits until every matched subscription has acknowledged every message
    /// published on `topic`; false when `timeout` ran out first.
    bool wait_for_acknowledgments(const std::string& topic, std::chrono::milliseconds timeout);

    /// What this client's subscriptions on one topic did with the messages
    /// their readers took (see Types.h).
    using SubscriptionCounts = moxel::SubscriptionCounts;

    /// The sums over this client's subscriptions on `topic` (all zero when it has none).
    SubscriptionCounts subscription_counts(const std::string& topic) const;

    /// The settings this client's participant uses and where they came
    /// from, as its first log line names them after "uses the ": "host-local
    /// default transport: shared memory (a segment of 1 MiB), and UDPv4 on
    /// 127.0.0.1 only, no multicast", or "participant settings of the
    /// default XML profile in \"bus.xml\"" for a profile's.
    std::string transport_settings() const;

    /// What this client's discovery found so far: the other members, and the
    /// writers and readers of each topic with their QoS and filters (the
    /// client's own endpoints are left out). See BusSurvey.h.
    moxel::BusSnapshot snapshot() const;

    /// The highest domain id a participant can join: with DDS's standard port
    /// mapping the ports of higher ones do not fit in 16 bits.
    static constexpr uint32_t max_domain_id = 232;

    /// The name under which the wire type is registered on every topic.
    static constexpr const char* wire_type_name = "moxel::BusMessage";

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
