#pragma once

#include "moxel/WireSample.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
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

    uint64_t dropped() const { return stale_replay + duplicate + out_of_order + malformed; }
};

/// The subscriptions of other participants that a client's publisher on one
/// topic has matched.
struct MatchedSubscribers
{
    std::size_t subscriptions = 0;  ///< a subscription's companion reader not counted
    std::size_t participants = 0;   ///< the participants they belong to
};

}  // namespace moxel
