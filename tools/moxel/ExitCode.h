#pragma once

namespace moxel_tool {

/// Exit codes of every command.
enum ExitCode : int
{
    exit_ok = 0,          // done as asked, or ended by SIGINT/SIGTERM after printing its counts
    exit_incomplete = 1,  // out of time first, or the bus refused
    exit_usage = 2,       // bad usage: one line on stderr names the fault
};

}  // namespace moxel_tool
