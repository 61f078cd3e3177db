#pragma once

#include "BenchSetup.h"

#include <cstddef>
#include <string>

namespace moxel_bench {

/// Discovery at scale over namespace hosts (needs root): figures under
/// "scale.", a table, and a plot at `plot_path` unless it is empty.
void run_scale(BenchSetup& setup, Figures& figures, const std::string& plot_path);

/// One member of the scale scenario: a writer and a reader on "Command";
/// prints "matched <steady-clock ns>" once its writer matched `expect`
/// remote readers, then stays until ended.
int run_scale_member(std::size_t expect);

}  // namespace moxel_bench
