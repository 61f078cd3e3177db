#include "Command.h"
#include "ExitCode.h"

#include "McapFile.h"
#include "SnapshotRequests.h"

namespace moxel::tool {
namespace {

struct SnapshotOptions
{
    std::string output;
    double timeout_s = 30;
};

int run_snapshot(const SnapshotOptions& options)
{
    try
    {
        const std::string file = record::request_snapshot(options.output, seconds_to_ms(options.timeout_s));
        write_stdout_line(file);
        return exit_ok;
    }
    catch (const record::McapError& error)
    {
        write_stderr_line(std::string("moxel snapshot: ") + error.what());
        return exit_usage;
    }
}

}  // namespace

Command add_snapshot_command(CLI::App& parent)
{
    auto options = std::make_shared<SnapshotOptions>();
    CLI::App* command =
        parent.add_subcommand("snapshot", "ask a moxel record --snapshot for a snapshot, and print its file");
    command->add_option("output", options->output, "the recorder's -o FILE")->required();
    command->add_option("--timeout", options->timeout_s, "seconds to wait for the snapshot's file")
        ->check(seconds_check(false))
        ->capture_default_str();
    add_help_footer(command, "moxel snapshot bus.mcap");
    return {command, [options](StopSignal&) { return run_snapshot(*options); }};
}

}  // namespace moxel::tool
