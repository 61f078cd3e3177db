#pragma once

#include "BenchSetup.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace moxel_bench {

/// What the scale scenario runs: its sizes, and the multicast profile.
struct ScaleOptions
{
    /// Numbers of members (a host each); empty: 10 with --quick, else 50 and 100.
    std::vector<std::size_t> members;
    /// The multicast discovery profile instead of config/multi-host-profile.xml
    /// (an older one, for figures before and after in one run).
    std::string multicast_profile;
    /// A PNG plot of the figures, unless empty.
    std::string plot_path;
};

/// The sizes the scenario will run.
std::vector<std::size_t> scale_sizes(const BenchSetup& setup, const ScaleOptions& options);

/// How long the scenario may take at those sizes.
std::chrono::seconds scale_bound(const std::vector<std::size_t>& sizes);

/// The bus of a LAN at scale over namespace hosts (needs root): `moxel echo`
/// members and three periodic senders, a host each, with multicast discovery
/// (secure and not) and through discovery servers; figures under "scale.",
/// a table, and a plot.
void run_scale(BenchSetup& setup, Figures& figures, const ScaleOptions& options);

}  // namespace moxel_bench
