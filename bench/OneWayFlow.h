#pragma once

#include "BenchSetup.h"

#include <memory>
#include <optional>

namespace moxel_bench {

/// One round of one-way traffic from the leader to a counting follower.
struct Flow
{
    std::optional<double> messages_per_s, megabytes_per_s;
    /// Share of the messages that arrived, in order; 0 when none did.
    std::optional<double> delivered;
};

/// A payload size of a scenario and how many messages each round sends.
struct PayloadSize
{
    const char* name;
    std::size_t bytes;
    uint64_t per_round;
};

/// Sends `count` messages of `payload_size` bytes as fast as the transport
/// takes them and times them until the follower has the last one.
Flow one_way(BenchSetup& setup, TransportKind kind, std::size_t payload_size, uint64_t count,
             uint32_t segment_size = 0);

/// The publisher of a flow on `domain`: the same transport and the same
/// fields as the leader of the one-way flows (Moxel, "Bench_Leader",
/// leader_topic), for a subscriber that is no follower of the benchmark's.
std::unique_ptr<BenchTransport> flow_publisher(uint32_t domain);

/// The round of median rate; delivered is the worst round's, since every
/// message of every round must arrive.
Flow median_round(std::vector<Flow> flows);

}  // namespace moxel_bench
