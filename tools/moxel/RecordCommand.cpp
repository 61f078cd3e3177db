#include "BusListing.h"
#include "Command.h"
#include "ExitCode.h"
#include "RecordedFile.h"
#include "Recorder.h"

#include "moxel/Moxel.h"
#include "shared_memory/SharedMemoryRoom.h"

#include <ctime>
#include <set>
#include <thread>
#include <unistd.h>

namespace moxel::tool {
namespace {

using Clock = std::chrono::steady_clock;
using moxel::detail::byte_size_text;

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
};

constexpr auto status_interval = std::chrono::seconds(1);

std::string host_name()
{
    char name[256] = {};
    return gethostname(name, sizeof name - 1) == 0 ? name : "unknown";
}

std::string utc_now()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string status_line(const Recorder::Status& status, double seconds)
{
    std::string line = "moxel record: " + std::to_string(static_cast<long>(seconds)) + " s, " +
                       std::to_string(status.messages) + " message(s)";
    std::string topics;
    for (const auto& [topic, tally] : status.topics)
    {
        topics += (topics.empty() ? "" : ", ") + topic + " " + std::to_string(tally.messages) + " (" +
                  byte_size_text(tally.bytes) + ")";
    }
    line += topics.empty() ? "" : " [" + topics + "]";
    return line + ", \"" + (status.files.empty() ? std::string() : status.files.back()) + "\" " +
           byte_size_text(status.file_bytes);
}

// What the readers hold and the subscriptions have queued is recorded
// before they end: a stop soon after the last message arrived loses none.
// Drained once nothing is pending and nothing more was taken for a look,
// or at the bound.
std::map<std::string, Moxel::SubscriptionCounts> drain(const Moxel& client, const std::set<std::string>& topics)
{
    constexpr auto look = std::chrono::milliseconds(50);
    constexpr auto bound = std::chrono::seconds(3);
    const Clock::time_point deadline = Clock::now() + bound;
    std::map<std::string, Moxel::SubscriptionCounts> before;
    while (true)
    {
        std::map<std::string, Moxel::SubscriptionCounts> now;
        bool settled = true;
        for (const auto& topic : topics)
        {
            now[topic] = client.subscription_counts(topic);
            settled = settled && now[topic].pending == 0 && before.count(topic) > 0 &&
                      before[topic].taken == now[topic].taken;
        }
        if (settled || Clock::now() >= deadline)
        {
            return now;
        }
        before = std::move(now);
        std::this_thread::sleep_for(look);
    }
}

// Why the first file cannot be made, before a bus member is: "" when it can.
std::string refusal_of_first_file(const RecordOptions& options)
{
    const std::string first = options.split ? split_file_name(options.output, 1) : options.output;
    const std::string refused = moxel::record::creation_refusal(first, options.force);
    if (refused.empty())
    {
        return "";
    }
    const bool force_would_do = !options.force && moxel::record::creation_refusal(first, true).empty();
    return "cannot create \"" + first + "\": " + refused + (force_would_do ? "; --force replaces it" : "");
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
    RecorderOptions recorder_options;
    recorder_options.path = options.output;
    recorder_options.writer.compression = *moxel::record::compression_named(options.compression);
    recorder_options.writer.chunk_size = options.chunk_size;
    recorder_options.writer.overwrite = options.force;
    recorder_options.writer.library = std::string("moxel ") + MOXEL_VERSION;
    recorder_options.max_file_bytes = options.max_size_mib * 1024 * 1024;
    recorder_options.split = options.split;

    auto client = open_client(common, "moxel-record");
    recorder_options.metadata = {{"domain", std::to_string(common.domain)},
                                 {"host", host_name()},
                                 {"moxel_version", MOXEL_VERSION},
                                 {"transport", client->transport_settings()},
                                 {"started", utc_now()},
                                 {"wire_type", Moxel::wire_type_name}};
    if (!options.filter.empty())
    {
        recorder_options.metadata["filter"] = options.filter;
    }

    std::unique_ptr<Recorder> recorder;
    try
    {
        recorder = std::make_unique<Recorder>(recorder_options);
    }
    catch (const moxel::record::McapError& error)
    {
        write_stderr_line(std::string("moxel record: ") + error.what());
        return exit_usage;
    }

    std::set<std::string> subscribed;
    auto subscribe = [&](const std::string& topic) {
        const uint16_t channel = recorder->channel_of(topic, {{"filter", options.filter}});
        RecordQueue& queue = recorder->queue();
        client->create_wire_sub(
            topic,
            [channel, &queue](moxel::WireSample& sample) {
                RecordedSample recorded;
                recorded.channel = channel;
                recorded.log_time = static_cast<uint64_t>(sample.reception_time_ns);
                recorded.publish_time = static_cast<uint64_t>(sample.source_time_ns);
                recorded.data.swap(sample.wire);
                queue.spare_into(sample.wire);
                queue.push(recorded);
            },
            options.filter, options.parameters);
        subscribed.insert(topic);
    };
    try
    {
        for (const auto& topic : options.topics)
        {
            if (subscribed.count(topic) == 0)
            {
                subscribe(topic);
            }
        }
    }
    catch (const std::invalid_argument& error)
    {
        write_stderr_line(std::string("moxel record: ") + error.what());
        return exit_usage;
    }
    recorder->start();

    const bool show_status = !options.quiet && isatty(STDERR_FILENO) == 1;
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline =
        options.duration_s > 0 ? start + seconds_to_ms(options.duration_s) : Clock::time_point::max();
    uint64_t dropped_before = 0;
    while (!recorder->stopped())
    {
        const Clock::time_point tick = std::min(Clock::now() + status_interval, deadline);
        if (stop.wait_until(tick, [&] { return recorder->stopped(); }) || tick == deadline)
        {
            break;
        }
        const Recorder::Status status = recorder->status();
        if (status.dropped > dropped_before)
        {
            write_stderr_line("moxel record: warning: the file is not written as fast as messages come: " +
                              std::to_string(status.dropped - dropped_before) + " dropped in the last second (" +
                              std::to_string(status.dropped) + " in all)");
            dropped_before = status.dropped;
        }
        if (show_status)
        {
            write_stderr_line(status_line(status, std::chrono::duration<double>(Clock::now() - start).count()));
        }
        if (options.all)
        {
            for (const auto& topic : new_wire_topics(client->snapshot(), subscribed))
            {
                subscribe(topic);
            }
        }
    }

    const auto counts = drain(*client, subscribed);
    // The subscriptions end before the file does: nothing is queued after it.
    client.reset();
    recorder->finish();
    const Recorder::Status status = recorder->status();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    uint64_t bytes = 0;
    for (const auto& [topic, tally] : status.topics)
    {
        bytes += tally.bytes;
    }
    std::string files;
    for (const auto& file : status.files)
    {
        files += (files.empty() ? "\"" : ", \"") + file + "\"";
    }
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.1f", seconds);
    write_stdout_line("moxel record: " + std::to_string(status.messages) + " message(s), " + byte_size_text(bytes) +
                      ", on " + std::to_string(status.topics.size()) + " topic(s) in " + duration + " s into " + files);
    for (const auto& [topic, tally] : status.topics)
    {
        const Moxel::SubscriptionCounts& taken = counts.at(topic);
        write_stdout_line("  " + topic + ": " + std::to_string(tally.messages) + " recorded, " +
                          byte_size_text(tally.bytes) + "; the subscription took " + std::to_string(taken.taken) +
                          " and dropped " + std::to_string(taken.dropped()) + " (stale replays " +
                          std::to_string(taken.stale_replay) + ", duplicates " + std::to_string(taken.duplicate) +
                          ", out of order " + std::to_string(taken.out_of_order) + ", malformed " +
                          std::to_string(taken.malformed) + ")");
    }
    if (status.dropped > 0)
    {
        write_stdout_line("  dropped for want of disk speed: " + std::to_string(status.dropped));
    }
    if (!status.failure.empty())
    {
        write_stderr_line("moxel record: " + status.failure +
                          (status.full ? "; recording ended" : "; the part written so far stays readable"));
        return status.full ? exit_ok : exit_usage;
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
    add_common_options(command, common);
    add_help_footer(command, "moxel record Command Telemetry -o bus.mcap --duration 60");
    return {command, [&common, options](StopSignal& stop) { return run_record(common, *options, stop); }};
}

}  // namespace moxel::tool
