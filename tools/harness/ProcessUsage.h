#pragma once

#include <cstdint>
#include <optional>
#include <sys/types.h>

namespace moxel::harness {

/// What a running process has used so far, as the kernel counts it.
struct ProcessUsage
{
    double cpu_seconds = 0;     // user and system time, all its threads
    double system_seconds = 0;  // of which in the kernel
    uint64_t rss_bytes = 0;  // resident now
};

/// The usage of process `pid` (/proc/PID/stat and statm); nullopt when it
/// has gone or cannot be read.
std::optional<ProcessUsage> process_usage(pid_t pid);

}  // namespace moxel::harness
