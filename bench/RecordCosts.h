#pragma once

#include "BenchSetup.h"

namespace moxel_bench {

/// The moxel tool's recorder and player, run as the real processes: the
/// rate `moxel record` keeps without a drop against a plain subscription,
/// what its files and its CPU cost, and how closely `moxel play` keeps the
/// recorded spacing.
void run_record_costs(BenchSetup& setup, Figures& figures);

}  // namespace moxel_bench
