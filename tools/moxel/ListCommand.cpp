#include "BusListing.h"
#include "Command.h"
#include "ExitCode.h"

namespace moxel::tool {
namespace {

struct ListOptions
{
    double seconds = 2;
    bool qos = false;
    std::string format = "text";
};

int run_list(const CommonOptions& common, const ListOptions& options, StopSignal& stop)
{
    moxel::BusSurvey survey(common.domain, participant_name(common, "moxel-list"), client_log(common));
    // Discovery has no end: what is known after the given time is the answer.
    stop.wait_until(std::chrono::steady_clock::now() + seconds_to_ms(options.seconds));
    const moxel::BusSnapshot snapshot = survey.snapshot();
    // One write, so that no log line of another thread lands inside the list.
    const bool written = write_stdout_line(options.format == "json" ? bus_json(snapshot, common.domain)
                                                                    : bus_text(snapshot, common.domain, options.qos));
    return written ? exit_ok : exit_incomplete;
}

}  // namespace

Command add_list_command(CLI::App& parent, CommonOptions& common)
{
    auto options = std::make_shared<ListOptions>();
    CLI::App* command =
        parent.add_subcommand("list", "list the participants on the domain and the writers and readers of each topic");
    add_duration_option(command, options->seconds, "how long to listen to discovery first (default 2)");
    command->add_flag("--qos", options->qos,
                      "each endpoint's QoS and filter, companion readers, and every writer and reader that cannot match");
    add_format_option(command, options->format);
    add_common_options(command, common);
    add_help_footer(command, "moxel list --qos --duration 3");
    return {command, [&common, options](StopSignal& stop) { return run_list(common, *options, stop); }};
}

}  // namespace moxel::tool
