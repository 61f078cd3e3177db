#include "BusListing.h"
#include "CloseNames.h"
#include "Command.h"
#include "ExitCode.h"

#include "RecordedFile.h"
#include "RecordingInfo.h"

namespace moxel::tool {
namespace {

struct InfoOptions
{
    std::string topic;
    double seconds = 2;
    std::string format = "text";
};

// `moxel info FILE`: what a recording holds.
int run_recording_info(const std::string& path, bool json, const StopSignal& stop)
{
    record::RecordingInfo info;
    try
    {
        info = record::read_recording_info(path, [&stop] { return stop.signalled(); });
    }
    catch (const record::McapError& error)
    {
        write_stderr_line(std::string("moxel info: ") + error.what());
        return exit_usage;
    }
    const record::ReadSummary& summary = info.contents.summary;
    if (summary.stopped)
    {
        write_stderr_line("moxel info: stopped before the end of \"" + path + "\" (" + summary.incomplete_reason + ")");
        return exit_ok;
    }
    return write_stdout_line(json ? record::info_json(path, info) : record::info_text(path, info)) ? exit_ok
                                                                                                   : exit_incomplete;
}

int run_info(const CommonOptions& common, const InfoOptions& options, StopSignal& stop)
{
    if (record::names_a_recording(options.topic))
    {
        return run_recording_info(options.topic, options.format == "json", stop);
    }
    moxel::BusSurvey survey(common.domain, participant_name(common, "moxel-info"), client_log(common));
    stop.wait_until(std::chrono::steady_clock::now() + seconds_to_ms(options.seconds));
    const moxel::BusSnapshot snapshot = survey.snapshot();
    const auto found = snapshot.topics.find(options.topic);
    if (found == snapshot.topics.end())
    {
        const auto close = topics_close_to(snapshot, options.topic);
        write_stderr_line("moxel info: no member has topic \"" + options.topic + "\" on domain " +
                          std::to_string(common.domain) +
                          (close.empty() ? std::string() : " (did you mean " + quoted_choices(close) + "?)"));
        return exit_incomplete;
    }
    const bool written = write_stdout_line(options.format == "json" ? topic_json(found->first, found->second)
                                                                    : topic_text(found->first, found->second, true));
    return written ? exit_ok : exit_incomplete;
}

}  // namespace

Command add_info_command(CLI::App& parent, CommonOptions& common)
{
    auto options = std::make_shared<InfoOptions>();
    CLI::App* command = parent.add_subcommand(
        "info", "one topic: its writers and readers with their QoS and filters, and those that cannot match; "
                "or what a recording (FILE.mcap) holds");
    command->add_option("topic", options->topic, "topic name, or a recording (a path, or a name ending in .mcap)")
        ->required();
    add_duration_option(command, options->seconds, "how long to listen to discovery first (default 2)");
    add_format_option(command, options->format);
    add_json_flag(command, options->format);
    add_common_options(command, common);
    add_help_footer(command, "moxel info Command --format json\n  moxel info bus.mcap --json");
    return {command, [&common, options](StopSignal& stop) { return run_info(common, *options, stop); }};
}

}  // namespace moxel::tool
