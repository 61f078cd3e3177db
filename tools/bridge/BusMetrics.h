#pragma once

// The bus's side of the bridge's metrics: what its subscriptions received
// per topic, how late each writer's messages came, what the subscriptions
// dropped, and what discovery found (writers, readers, members). Every
// label value is one the bridge knows to be bounded: a topic it serves
// (discovered, at most max_topics), a member present on the bus (at most
// max_members), a drop reason of the client's.

#include "MetricsText.h"

#include "moxel/BusSnapshot.h"
#include "moxel/Types.h"
#include "moxel/WireSample.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace moxel::bridge {

/// Threads: count() from the subscriptions' delivery threads, at once on
/// several topics; look() from the bridge's discovery look; write() from
/// any thread.
class BusMetrics
{
public:
    /// Topics with figures of their own; a topic served beyond is counted
    /// in moxel_metrics_topics_left_out only.
    static constexpr std::size_t max_topics = 1000;
    /// Members named in labels.
    static constexpr std::size_t max_members = 256;
    /// Upper bounds of the latency histogram's buckets, in seconds (+Inf besides).
    static const std::vector<double>& latency_bounds();

    struct Topic;

    /// The figures of a topic the bridge subscribed to, for count(); null
    /// once max_topics have figures.
    Topic* topic(const std::string& name);

    /// One sample received on `topic`.
    static void count(Topic& topic, const moxel::WireSample& sample);

    /// What discovery found, and each served topic's subscription counts.
    void look(const moxel::BusSnapshot& snapshot, const std::map<std::string, moxel::SubscriptionCounts>& counts);

    /// Every family, with HELP and TYPE.
    void write(MetricsText& out) const;

private:
    using Prefix = std::array<uint8_t, 12>;

    mutable std::mutex mutex_;  // guards what follows (each Topic's figures have a mutex of their own)
    std::map<std::string, std::unique_ptr<Topic>> topics_;
    uint64_t topics_left_out_ = 0;
    std::size_t member_count_ = 0;
    std::map<Prefix, std::string> members_;  // present ones: a participant's prefix -> its name (or its prefix)
    std::map<std::string, std::pair<std::size_t, std::size_t>> endpoints_;  // topic -> writers, readers
    std::map<std::string, moxel::SubscriptionCounts> counts_;
};

struct BusMetrics::Topic
{
    struct Latency
    {
        std::vector<uint64_t> counts;  // per bucket, +Inf's last
        double sum = 0;
    };
    std::mutex mutex;  // guards what follows
    uint64_t messages = 0;
    uint64_t bytes = 0;
    /// By writer's participant; those of members gone are forgotten at the next look.
    std::map<Prefix, Latency> latency;
};

/// The 12 bytes of a GUID prefix written "01.0f.…" (BusMember::guid_prefix);
/// false when the text is not one.
bool parse_guid_prefix(const std::string& text, std::array<uint8_t, 12>& prefix);

}  // namespace moxel::bridge
