#include "Command.h"
#include "ExitCode.h"

#include "Player.h"

#include "moxel/Moxel.h"

#include <cmath>

namespace moxel::tool {
namespace {

// A speed above 0; said in one line (CLI11's own check of a positive number
// prints the largest double in full).
CLI::Validator rate_check()
{
    return CLI::Validator(
        [](std::string& input) -> std::string {
            double value = 0;
            if (CLI::detail::lexical_cast(input, value) && std::isfinite(value) && value > 0)
            {
                return "";
            }
            return input + " is not a speed: give a number above 0 (2 plays twice as fast, 0.5 half as fast)";
        },
        "RATE > 0");
}

int run_play(const CommonOptions& common, const record::PlaySettings& options, StopSignal& stop)
{
    // The whole file is read once before its first message goes out: one
    // that does not read cleanly publishes nothing. What is played is what
    // this read found, should the file grow meanwhile.
    record::RecordingContents checked;
    try
    {
        record::RecordingRead what;
        what.stop = [&stop] { return stop.signalled(); };
        checked = record::read_recording(options.file, what, {});
    }
    catch (const record::McapError& error)
    {
        write_stderr_line(std::string("moxel play: ") + error.what());
        return exit_usage;
    }
    if (checked.summary.stopped)
    {
        write_stderr_line("moxel play: stopped while \"" + options.file + "\" was read, before anything was published");
        return exit_ok;
    }
    base::MoxelBusClient bus(open_client(common, "moxel-play"));
    record::PlaySummary summary;
    try
    {
        summary = record::Player(bus, options, stop, write_stderr_line).play(checked.summary.file_size);
    }
    catch (const record::McapError& error)
    {
        write_stderr_line(std::string("moxel play: ") + error.what());
        return exit_usage;
    }
    write_stdout_line(summary.line());
    return summary.acknowledged || stop.signalled() ? exit_ok : exit_incomplete;
}

}  // namespace

Command add_play_command(CLI::App& parent, CommonOptions& common)
{
    auto options = std::make_shared<record::PlaySettings>();
    CLI::App* command = parent.add_subcommand(
        "play", "publish the messages of a recording again, with their fields and their recorded spacing");
    command->add_option("file", options->file, "the MCAP file")->required();
    command->add_option("--rate", options->rate, "speed against the recording (2: twice as fast)")
        ->check(rate_check())
        ->capture_default_str();
    command->add_flag("--loop", options->loop, "start again at the end, until Ctrl-C");
    command->add_option("--topics", options->topics, "only these topics");
    command->add_option("--start", options->start_s, "skip the first seconds of the recording")
        ->check(seconds_check(true));
    add_duration_option(command, options->duration_s, "play this many seconds of the recording");
    command->add_option("--wait-subscribers", options->wait_subscribers,
                        "wait for this many subscriptions on each topic before its first message")
        ->check(whole_number_check(1, 1000));
    add_common_options(command, common);
    add_help_footer(command, "moxel play bus.mcap --rate 2 --wait-subscribers 1");
    return {command, [&common, options](StopSignal& stop) { return run_play(common, *options, stop); }};
}

}  // namespace moxel::tool
