#include "Command.h"
#include "ExitCode.h"
#include "MessageFormat.h"

#include "RecordedFile.h"

#include <set>

namespace moxel::tool {
namespace {

struct CatOptions
{
    std::string file;
    std::vector<std::string> topics;
    std::string format = "text";
};

// A recorded message as `moxel echo` prints it; in JSON, with the
// recording's times and sequence number besides.
std::string cat_line(const record::RecordedMessage& recorded, bool json)
{
    if (!json)
    {
        return format_text(recorded.message);
    }
    std::string line = format_json(recorded.message);
    line.pop_back();
    return line + ",\"sequence\":" + std::to_string(recorded.sequence) +
           ",\"log_time\":" + std::to_string(recorded.log_time) +
           ",\"publish_time\":" + std::to_string(recorded.publish_time) + "}";
}

int run_cat(const CatOptions& options, const StopSignal& stop)
{
    const bool json = options.format == "json";
    uint64_t malformed = 0;
    std::string stdout_fault;
    struct StdoutFailed
    {
    };
    record::RecordingContents contents;
    try
    {
        record::RecordingRead what;
        what.topics = {options.topics.begin(), options.topics.end()};
        what.stop = [&stop] { return stop.signalled(); };
        contents = record::read_recording(options.file, what, [&](const record::RecordedMessage& recorded) {
            if (!recorded.fault.empty())
            {
                ++malformed;
                return;
            }
            if (!write_stdout_line(cat_line(recorded, json)))
            {
                throw StdoutFailed{};
            }
        });
    }
    catch (const StdoutFailed&)
    {
        write_stderr_line("moxel cat: ended: " + stdout_failure());
        return exit_incomplete;
    }
    catch (const record::McapError& error)
    {
        write_stderr_line(std::string("moxel cat: ") + error.what());
        return exit_usage;
    }
    if (contents.summary.stopped)
    {
        return exit_ok;
    }
    if (!contents.summary.complete)
    {
        write_stderr_line("moxel cat: \"" + options.file + "\" is " + record::incomplete_text(contents.summary));
    }
    if (malformed > 0)
    {
        write_stderr_line("moxel cat: " + std::to_string(malformed) +
                          " recorded message(s) are not messages of the wire type and were left out");
    }
    return exit_ok;
}

}  // namespace

Command add_cat_command(CLI::App& parent)
{
    auto options = std::make_shared<CatOptions>();
    CLI::App* command = parent.add_subcommand("cat", "print the messages of a recording as moxel echo does");
    command->add_option("file", options->file, "the MCAP file")->required();
    command->add_option("--topics", options->topics, "only these topics");
    add_format_option(command, options->format);
    add_json_flag(command, options->format);
    add_help_footer(command, "moxel cat bus.mcap --topics Command --json");
    return {command, [options](StopSignal& stop) { return run_cat(*options, stop); }};
}

}  // namespace moxel::tool
