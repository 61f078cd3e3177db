#pragma once

#include "BenchSetup.h"

#include <optional>

namespace moxel_bench {

/// Cyclone DDS's own ping/pong over UDP on loopback, each ping sent from the
/// pong's listener: what a user would pick instead of this bus, on the same
/// CPUs in the same run.
struct DdsperfRound
{
    double median = 0, p90 = 0, p99 = 0, max = 0;
    /// Round trips in the second the figures are of (its fullest).
    double count = 0;
};

/// Whether Debian's cyclonedds-tools is installed.
bool ddsperf_installed();

/// One run of `seconds` with ping and pong on `cpus`; nullopt when it gave no figures.
std::optional<DdsperfRound> ddsperf_round(BenchSetup& setup, const PairCpus& cpus, int seconds);

}  // namespace moxel_bench
