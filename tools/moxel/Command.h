#pragma once

#include "ClientSetup.h"
#include "ExitCode.h"
#include "StopSignal.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace moxel::tool {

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
Command add_info_command(CLI::App& parent, CommonOptions& common);
Command add_record_command(CLI::App& parent, CommonOptions& common);
Command add_play_command(CLI::App& parent, CommonOptions& common);
Command add_cat_command(CLI::App& parent);
/// `moxel snapshot FILE`: asks the `moxel record --snapshot -o FILE` that runs for a snapshot.
Command add_snapshot_command(CLI::App& parent);
Command add_bridge_command(CLI::App& parent, CommonOptions& common);
/// `moxel security init|enroll|check`: the keystore of a secure bus.
Command add_security_command(CLI::App& parent);

/// --domain (checked, and from MOXEL_DOMAIN), --name and --verbose on `command`.
void add_common_options(CLI::App* command, CommonOptions& common);

/// A DDS domain id that a participant can join (0 to Moxel::max_domain_id).
CLI::Validator domain_check();

/// --domain alone: the tool takes it before the command too.
void add_domain_option(CLI::App* app, CommonOptions& common);

/// --filter and --param on `command`.
void add_filter_options(CLI::App* command, std::string& filter, std::vector<std::string>& parameters);

/// --duration (and the older --timeout and --seconds, hidden): how long a command runs.
void add_duration_option(CLI::App* command, double& seconds, const std::string& help);

/// `name`, an older name of an option of seconds kept for scripts, bound to
/// `seconds` and left out of --help.
void add_older_seconds_name(CLI::App* command, const std::string& name, double& seconds);

/// --format text|json.
void add_format_option(CLI::App* command, std::string& format);

/// --json, the same as --format json.
void add_json_flag(CLI::App* command, std::string& format);

/// The end of a command's --help: an example and the exit codes.
void add_help_footer(CLI::App* command, const std::string& example);

/// A whole number from `min` to `max`, refusing signs and what does not fit
/// (CLI11 alone reads "-1" as the largest count).
CLI::Validator whole_number_check(uint64_t min, uint64_t max);

/// More messages than a test bench sends on purpose: a count beyond it is a slip.
constexpr uint64_t max_message_count = 1000000000;

/// A check of a number of seconds that says what is wrong (CLI11's own
/// number checks print their bounds as raw doubles).
CLI::Validator seconds_check(bool zero_allowed);

/// `seconds` as milliseconds, rounded.
std::chrono::milliseconds seconds_to_ms(double seconds);

}  // namespace moxel::tool
