#pragma once

#include "BenchSetup.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

/// Where a comparison of flows puts its figures: `rate`.{moxel,raw}.SIZE
/// (messages/s), `megabytes` (MB/s), `delivered`, and the median of the
/// per-round Moxel/raw ratios at `ratio`.moxel_raw.SIZE, their minimum and
/// maximum at `ratio`_spread.moxel_raw.SIZE.
struct FlowFigureKeys
{
    std::string rate, megabytes, delivered, ratio;
};

/// Runs `rounds` rounds of `flow` per size, Moxel and raw taking turns, so
/// that the machine's slower and faster moments fall on both, and prints
/// and sets the median rounds and the per-round ratios.
void compare_moxel_and_raw(Figures& figures, const FlowFigureKeys& keys, const std::vector<PayloadSize>& sizes,
                           int rounds, const std::function<Flow(TransportKind, const PayloadSize&)>& flow);

}  // namespace moxel_bench
