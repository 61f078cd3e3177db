#pragma once

namespace moxel::tool {

/// Exit codes of every command.
enum ExitCode : int
{
    exit_ok = 0,          // done as asked, or ended by SIGINT/SIGTERM after printing its counts
    exit_incomplete = 1,  // out of time first (send: fewer than --expect matched), the bus refused, or stdout failed
    exit_usage = 2,       // bad usage: one line on stderr names the fault
    exit_unaccepted = 3,  // send: delivered and acknowledged, but no matched subscription's filter takes it
    exit_expiring = 4,    // security check: valid, but a certificate, the permissions or the list end within 30 days
};

/// The exit codes as `--help` of each command states them.
inline const char* exit_codes_help =
    "Exit codes: 0 done as asked (or ended by Ctrl-C); 1 out of time, refused by the bus, or stdout failed;\n"
    "2 bad usage (one line names the fault); 3 (send) acknowledged, but no subscription's filter takes it;\n"
    "4 (security check) valid, but something ends within 30 days.";

}  // namespace moxel::tool
