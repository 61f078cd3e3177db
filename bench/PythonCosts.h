#pragma once

#include "BenchSetup.h"

namespace moxel_bench {

/// The moxel module for Python against the C++ client, in the same run: the
/// round trip of a Python pinger against a C++ one to the same C++ echo
/// process, and the rate and CPU per message of a Python create_sub callback
/// against a C++ subscription's, fed by the same publisher in the benchmark.
/// Left out when the module was not built.
void run_python_costs(BenchSetup& setup, Figures& figures);

/// The same Python and C++ subscribers' instructions per message under
/// callgrind (PythonInstructions.cpp). Left out without the module or valgrind.
void run_python_instructions(BenchSetup& setup, Figures& figures);

}  // namespace moxel_bench
