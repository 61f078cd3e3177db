#pragma once

#include "StopSignal.h"

#include <cstdint>
#include <string>
#include <vector>

namespace moxel_tool {

/// Exit codes of every command.
enum ExitCode : int { exit_ok = 0, exit_incomplete = 1, exit_usage = 2 };

struct CommonOptions
{
    uint32_t domain = 0;
    std::string name;
    bool verbose = false;
};

struct EchoOptions
{
    std::string topic;
    std::string filter;
    std::vector<std::string> parameters;
    uint64_t count = 0;  // 0: no limit
    double timeout_s = 0;  // 0: no limit
    std::string format = "text";
};

struct SendOptions
{
    std::string topic, dest, source = "moxel", type, aux1, aux2;
    std::string data_hex, data_file;
    uint64_t count = 1;
    double interval_s = 0;
    double wait_match_s = 5;
    double wait_ack_s = 10;
};

int run_echo(const CommonOptions& common, const EchoOptions& options, StopSignal& stop);
int run_send(const CommonOptions& common, const SendOptions& options, StopSignal& stop);

/// The log function of the tool's bus client: stderr with --verbose, else nothing.
void log_to_stderr_if(bool verbose, const std::string& line);

}  // namespace moxel_tool
