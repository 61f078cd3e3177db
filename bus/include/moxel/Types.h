#pragma once

#include "moxel/WireSample.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

/// The types that the client's faces (Moxel, BusSurvey) and the parts of the
/// bus behind them share: what a user's callbacks receive, what a
/// subscription counts, and what a publisher matched. Moxel names each of
/// them too (Moxel::LogFunction, ...).
namespace moxel {

/// Receives one diagnostic line per call, without a trailing newline.
using LogFunction = std::function<void(const std::string&)>;

/// Receives one message: source, dest, type, aux1, aux2, payload.
using MessageFunction =
    std::function<void(std::string, std::string, std::string, std::string, std::string, std::vector<uint8_t>&)>;

/// Receives one message with the bytes it came as (see WireSample.h).
using WireSampleFunction = std::function<void(WireSample&)>;

/// Which thread runs a client's subscription callbacks.
enum class Delivery
{
    /// The subscription's own delivery thread (the default): the callback
    /// may block, wait and publish as it likes, and each message takes one
    /// hand-off between threads on its way.
    delivery_thread,
    /// The latency mode: the thread that took the message from the readers,
    /// most often Fast DDS's receive thread, with no hand-off. The callback
    /// must return quickly and must not wait (see Moxel.h): what may not run
    /// there throws moxel::ForbiddenInCallback, and its publish never waits
    /// for room.
    receive_thread,
};

/// How a client behaves. `Moxel(domain, client_setting, name, log)` is the
/// client with `publish_wait_ms = client_setting` and the default delivery.
struct ClientSettings
{
    /// The longest time, in milliseconds, that `publish` waits for room when
    /// a subscriber does not keep up, before it throws moxel::PublishTimeout.
    uint16_t publish_wait_ms = 3000;
    Delivery delivery = Delivery::delivery_thread;
};

/// One message to publish, its texts and payload borrowed for the call:
/// `Moxel::publish(topic, message)` copies them into the writer's sample and
/// nowhere else.
struct OutgoingMessage
{
    std::string_view source, dest, type, aux1, aux2;
    const void* data = nullptr;
    std::size_t size = 0;
};

/// What a client's subscriptions on one topic did with the messages their
/// readers took: each is delivered once or dropped for one of the reasons
/// below, so taken = delivered + dropped() + pending.
struct SubscriptionCounts
{
    uint64_t taken = 0;      ///< messages taken from the subscriptions' readers
    uint64_t delivered = 0;  ///< handed to on_message
    uint64_t pending = 0;    ///< taken, neither delivered nor dropped yet
    /// Retained by their writers for late joiners and published more than
    /// the late-joiner window (1 s) before the subscription began.
    uint64_t stale_replay = 0;
    /// Second copies, through another reader of the subscription, of
    /// messages already delivered.
    uint64_t duplicate = 0;
    /// Came after a later message of the same writer had been delivered.
    uint64_t out_of_order = 0;
    /// Bytes that are not exactly one message of the wire type.
    uint64_t malformed = 0;

    /// The drops of every reason (`drop_counts`).
    uint64_t dropped() const;
};

/// The count of one reason for which a subscription drops a message, its
/// reason spelled once: the count in SubscriptionCounts, its key where
/// counts are named fields (JSON, Python's dict), its words in a sentence.
struct DropCount
{
    uint64_t SubscriptionCounts::*count;
    const char* key;    ///< "stale_replay"
    const char* words;  ///< "stale replay"
};

/// The drop counts of SubscriptionCounts, a reason each, in its order.
inline constexpr DropCount drop_counts[] = {
    {&SubscriptionCounts::stale_replay, "stale_replay", "stale replay"},
    {&SubscriptionCounts::duplicate, "duplicate", "duplicate"},
    {&SubscriptionCounts::out_of_order, "out_of_order", "out of order"},
    {&SubscriptionCounts::malformed, "malformed", "malformed"},
};

inline uint64_t SubscriptionCounts::dropped() const
{
    uint64_t sum = 0;
    for (const DropCount& drop : drop_counts)
    {
        sum += this->*drop.count;
    }
    return sum;
}

/// The subscriptions of other participants that a client's publisher on one
/// topic has matched.
struct MatchedSubscribers
{
    std::size_t subscriptions = 0;  ///< a subscription's companion reader not counted
    std::size_t participants = 0;   ///< the participants they belong to
};

}  // namespace moxel
