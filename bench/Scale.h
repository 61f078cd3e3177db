#pragma once

#include "BenchSetup.h"

#include <cstddef>
#include <string>

namespace moxel_bench {

/// Discovery at scale over namespace hosts (needs root): figures under
/// "scale.", a table, and a plot at `plot_path` unless it is empty.
void run_scale(BenchSetup& setup, Figures& figures, const std::string& plot_path);

/// One member of the scale scenario: a reader on "Command", and with an
/// `expect` above 0 a writer that prints "matched <steady-clock ns>" once it
/// matched `expect` remote readers; stays until ended.
int run_scale_member(std::size_t expect);

}  // namespace moxel_bench
