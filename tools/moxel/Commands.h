#pragma once

#include "StopSignal.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class Moxel;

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

struct ListOptions
{
    double seconds = 2;
};

struct StatsOptions
{
    std::string topic;
    std::string filter;
    std::vector<std::string> parameters;
    double seconds = 0;  // 0: until SIGINT or SIGTERM
};

int run_echo(const CommonOptions& common, const EchoOptions& options, StopSignal& stop);
int run_send(const CommonOptions& common, const SendOptions& options, StopSignal& stop);
int run_list(const CommonOptions& common, const ListOptions& options, StopSignal& stop);
int run_stats(const CommonOptions& common, const StatsOptions& options, StopSignal& stop);

/// Writes `line` and its newline to stderr in one write, so that lines from
/// other threads (the bus client's log) never land inside it.
void write_stderr_line(const std::string& line);

/// The tool's log function for its bus participant: stderr with --verbose,
/// nowhere otherwise.
std::function<void(const std::string&)> client_log(const CommonOptions& common);

/// --name, or else `default_name`.
inline std::string participant_name(const CommonOptions& common, const std::string& default_name)
{
    return common.name.empty() ? default_name : common.name;
}

/// The tool's bus client, named by participant_name, logging to client_log.
std::unique_ptr<Moxel> open_client(const CommonOptions& common, const std::string& default_name);

}  // namespace moxel_tool
