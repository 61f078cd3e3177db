#include "Command.h"
#include "ExitCode.h"

#include "RecordedFile.h"
#include "Recorder.h"
#include "SnapshotRequests.h"

#include "moxel/Moxel.h"

#include <unistd.h>

namespace moxel::tool {
namespace {

struct RecordOptions
{
    std::vector<std::string> topics;
    bool all = false;
    std::string output;
    std::string filter;
    std::vector<std::string> parameters;
    std::string compression = "zstd";
    uint64_t chunk_size = 1024 * 1024;
    double duration_s = 0;
    uint64_t max_size_mib = 0;
    bool split = false;
    bool force = false;
    bool quiet = false;
    double snapshot_s = 0;
    uint64_t snapshot_budget_mib = 256;
};

// Why the first file cannot be made, before a bus member is: "" when it can.
std::string refusal_of_first_file(const RecordOptions& options)
{
    const bool numbered = options.split || options.snapshot_s > 0;
    const std::string first = numbered ? record::split_file_name(options.output, 1) : options.output;
    const std::string refused = record::creation_refusal(first, options.force);
    if (refused.empty())
    {
        return "";
    }
    const bool force_would_do = !options.force && record::creation_refusal(first, true).empty();
    return "cannot create \"" + first + "\": " + refused + (force_would_do ? "; --force replaces it" : "");
}

record::RecorderSettings recorder_settings(const CommonOptions& common, const RecordOptions& options,
                                           const Moxel& client)
{
    record::RecorderSettings settings;
    settings.files.path = options.output;
    settings.files.max_file_bytes = options.max_size_mib * 1024 * 1024;
    settings.files.split = options.split;
    settings.files.metadata =
        record::recording_metadata(common.domain, MOXEL_VERSION, client.transport_settings(), options.filter);
    settings.topics = options.topics;
    settings.all = options.all;
    settings.filter = options.filter;
    settings.parameters = options.parameters;
    settings.duration = seconds_to_ms(options.duration_s);
    return settings;
}

/// What the recorder says of each snapshot, on its writer's thread, and
/// what `moxel snapshot` waits for.
std::function<void(const record::SnapshotOutcome&)> snapshot_report(record::SnapshotRequests& requests)
{
    return [&requests](const record::SnapshotOutcome& outcome) {
        if (!outcome.failure.empty())
        {
            write_stderr_line("moxel record: cannot write a snapshot: " + outcome.failure);
            requests.announce_failure(outcome.failure);
            return;
        }
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", outcome.seconds);
        write_stdout_line("moxel record: snapshot of " + std::to_string(outcome.messages) + " message(s) over " +
                          seconds + " s into \"" + outcome.file + "\"");
        requests.announce(outcome.file);
    };
}

int run_record(const CommonOptions& common, const RecordOptions& options, StopSignal& stop)
{
    if (options.topics.empty() && !options.all)
    {
        write_stderr_line("moxel record: name the topics to record, or --all for every topic");
        return exit_usage;
    }
    if (const std::string refused = refusal_of_first_file(options); !refused.empty())
    {
        write_stderr_line("moxel record: " + refused);
        return exit_usage;
    }
    record::WriterOptions writer;
    writer.compression = *record::compression_named(options.compression);
    writer.chunk_size = options.chunk_size;
    writer.packing_threads = record::packing_threads_for_this_host(writer.compression);
    writer.overwrite = options.force;
    writer.library = std::string("moxel ") + MOXEL_VERSION;
    record::McapFiles files(writer);
    std::unique_ptr<record::SnapshotRequests> requests;
    if (options.snapshot_s > 0)
    {
        try
        {
            requests = std::make_unique<record::SnapshotRequests>(options.output);
        }
        catch (const record::McapError& error)
        {
            write_stderr_line(std::string("moxel record: ") + error.what());
            return exit_usage;
        }
    }
    base::MoxelBusClient bus(open_client(common, "moxel-record"));
    std::unique_ptr<record::Recorder> recorder;
    try
    {
        record::RecorderSettings settings = recorder_settings(common, options, bus.client());
        if (requests)
        {
            settings.files.snapshot = record::SnapshotSettings{seconds_to_ms(options.snapshot_s),
                                                               options.snapshot_budget_mib * 1024 * 1024,
                                                               snapshot_report(*requests)};
        }
        recorder = std::make_unique<record::Recorder>(bus, files, std::move(settings));
    }
    catch (const record::McapError& error)
    {
        write_stderr_line(std::string("moxel record: ") + error.what());
        return exit_usage;
    }
    catch (const std::invalid_argument& error)
    {
        write_stderr_line(std::string("moxel record: ") + error.what());
        return exit_usage;
    }

    record::RecorderReport report;
    report.warning = write_stderr_line;
    if (!options.quiet && isatty(STDERR_FILENO) == 1)
    {
        report.status = write_stderr_line;
    }
    if (requests)
    {
        stop.on_user_signal([&recorder] { recorder->request_snapshot(); });
    }
    const record::RecordingSummary summary = recorder->run(stop, report);
    stop.on_user_signal({});
    for (const std::string& line : summary.lines())
    {
        write_stdout_line(line);
    }
    if (const std::string failure = summary.failure_line(); !failure.empty())
    {
        write_stderr_line(failure);
        return summary.written.full ? exit_ok : exit_usage;
    }
    return exit_ok;
}

}  // namespace

Command add_record_command(CLI::App& parent, CommonOptions& common)
{
    auto options = std::make_shared<RecordOptions>();
    CLI::App* command = parent.add_subcommand("record", "record the messages of topics into an MCAP file");
    command->add_option("topics", options->topics, "topics to record");
    command->add_flag("--all", options->all, "every topic of the bus, also those that appear later");
    command->add_option("-o,--output", options->output, "the MCAP file to write")->required();
    add_filter_options(command, options->filter, options->parameters);
    command->add_option("--compression", options->compression, "zstd, lz4 or none")
        ->check(CLI::IsMember({"zstd", "lz4", "none"}))
        ->capture_default_str();
    command->add_option("--chunk-size", options->chunk_size, "bytes of messages per chunk at most (a chunk is also "
                                                             "closed every second)")
        ->check(whole_number_check(1024, 1u << 30))
        ->capture_default_str();
    add_duration_option(command, options->duration_s, "end after this many seconds");
    auto* max_size = command->add_option("--max-size", options->max_size_mib, "end the file at this many MiB")
                         ->check(whole_number_check(1, 1u << 24));
    command->add_flag("--split", options->split, "go on in a new file (-001, -002, ...) when one is full")
        ->needs(max_size);
    command->add_flag("--force", options->force,
                      "replace an existing file (or link), unless another recorder is writing it");
    command->add_flag("--quiet", options->quiet, "no status line every second");
    auto* snapshot = command->add_option("--snapshot", options->snapshot_s,
                                         "keep the last SECONDS in memory instead, and write them into a file of "
                                         "their own (-001, -002, ...) on SIGUSR1 or moxel snapshot FILE")
                         ->check(seconds_check(false))
                         ->excludes(max_size);
    command->add_option("--snapshot-budget", options->snapshot_budget_mib,
                        "MiB of messages that --snapshot keeps in memory at most")
        ->check(whole_number_check(1, 1u << 20))
        ->needs(snapshot)
        ->capture_default_str();
    add_common_options(command, common);
    add_help_footer(command, "moxel record Command Telemetry -o bus.mcap --duration 60");
    return {command, [&common, options](StopSignal& stop) { return run_record(common, *options, stop); }};
}

}  // namespace moxel::tool
