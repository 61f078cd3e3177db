#pragma once

#include "BenchSetup.h"

namespace moxel_bench {

/// `moxel bridge` as Foxglove's users run it: the tool's process between a
/// publisher in the benchmark and 1, 10 or 50 WebSocket clients (Node.js),
/// beside the same flow to a plain subscription in a process of its own:
/// the rate each client gets, the bridge's CPU, the delay it adds, and what
/// it drops.
void run_bridge_costs(BenchSetup& setup, Figures& figures);

/// A goal of the scenario: a case's per-client rate against the plain
/// subscription's (`bridge_ratio.client_plain.AT`), at least `ratio`.
struct BridgeGoal
{
    const char* at;
    double ratio;
};
inline constexpr BridgeGoal bridge_goals[] = {{"4B.c10", 0.9}, {"4B.c50", 0.3}, {"64KiB.c1", 0.4}, {"64KiB.c10", 0.1}};

/// The hidden command line of the plain subscription's process.
inline constexpr const char* bridge_plain_command = "bridge-plain";

/// `moxel-bench bridge-plain DOMAIN EXPECT`: the plain subscription.
int run_bridge_plain(int argc, char** argv);

}  // namespace moxel_bench
