#pragma once

#include "ClientSetup.h"
#include "StopSignal.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace moxel_tool {

/// A subcommand of `moxel`: its options registered on `app`, and what it does
/// once they are parsed.
struct Command
{
    CLI::App* app = nullptr;
    std::function<int(StopSignal&)> run;
};

// Each registers its subcommand and options on `parent`; `common` is filled
// in by the parse, before `run` is called.
Command add_echo_command(CLI::App& parent, CommonOptions& common);
Command add_send_command(CLI::App& parent, CommonOptions& common);
Command add_list_command(CLI::App& parent, CommonOptions& common);
Command add_stats_command(CLI::App& parent, CommonOptions& common);
/// `moxel security init|enroll|check`: the keystore of a secure bus.
Command add_security_command(CLI::App& parent);

/// --domain, --name and --verbose on `command`.
void add_common_options(CLI::App* command, CommonOptions& common);

/// --filter and --param on `command`.
void add_filter_options(CLI::App* command, std::string& filter, std::vector<std::string>& parameters);

/// A check of a number of seconds that says what is wrong (CLI11's own
/// number checks print their bounds as raw doubles).
CLI::Validator seconds_check(bool zero_allowed);

/// `seconds` as milliseconds, rounded.
std::chrono::milliseconds seconds_to_ms(double seconds);

}  // namespace moxel_tool
