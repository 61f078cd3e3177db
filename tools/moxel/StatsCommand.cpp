#include "Command.h"
#include "ExitCode.h"

#include "moxel/Moxel.h"

#include <atomic>
#include <cstdio>
#include <stdexcept>

namespace moxel_tool {

namespace {

using Clock = std::chrono::steady_clock;

struct StatsOptions
{
    std::string topic;
    std::string filter;
    std::vector<std::string> parameters;
    double seconds = 0;  // 0: until SIGINT or SIGTERM
};

double seconds_between(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

int run_stats(const CommonOptions& common, const StatsOptions& options, StopSignal& stop)
{
    std::atomic<uint64_t> messages{0};
    std::atomic<uint64_t> bytes{0};

    const auto client = open_client(common, "moxel-stats");
    try
    {
        client->create_sub(
            options.topic,
            [&](std::string, std::string, std::string, std::string, std::string, std::vector<uint8_t>& data) {
                bytes += data.size();
                ++messages;
            },
            options.filter, options.parameters);
    }
    catch (const std::invalid_argument& error)
    {
        write_stderr_line(std::string("moxel stats: ") + error.what());
        return exit_usage;
    }

    const Clock::time_point start = Clock::now();
    const Clock::time_point end = options.seconds > 0 ? start + seconds_to_ms(options.seconds) : Clock::time_point::max();
    Clock::time_point window_start = start;
    uint64_t window_messages = 0;
    uint64_t window_bytes = 0;
    while (true)
    {
        const Clock::time_point tick = std::min(window_start + std::chrono::seconds(1), end);
        const bool ended = stop.wait_until(tick) || tick == end;
        const Clock::time_point now = Clock::now();
        const uint64_t total_messages = messages.load();
        const uint64_t total_bytes = bytes.load();
        const double elapsed = std::max(seconds_between(window_start, now), 1e-3);
        if (!ended)
        {
            std::printf("%s: %.1f msg/s, %.1f B/s (total %llu messages, %llu bytes)\n", options.topic.c_str(),
                        double(total_messages - window_messages) / elapsed,
                        double(total_bytes - window_bytes) / elapsed,
                        static_cast<unsigned long long>(total_messages), static_cast<unsigned long long>(total_bytes));
            std::fflush(stdout);
        }
        window_start = now;
        window_messages = total_messages;
        window_bytes = total_bytes;
        if (ended)
        {
            break;
        }
    }

    const double duration = seconds_between(start, Clock::now());
    const uint64_t total_messages = messages.load();
    std::printf("%s: %llu messages, %llu bytes in %.1f s (%.1f msg/s on average)\n", options.topic.c_str(),
                static_cast<unsigned long long>(total_messages), static_cast<unsigned long long>(bytes.load()),
                duration, duration > 0 ? double(total_messages) / duration : 0.0);
    if (common.verbose)
    {
        // What the subscription did with every message its readers took.
        const auto counts = client->subscription_counts(options.topic);
        std::printf("%s: taken %llu, delivered %llu, pending %llu, dropped %llu (stale replay %llu, duplicate %llu, "
                    "out of order %llu, malformed %llu)\n",
                    options.topic.c_str(), static_cast<unsigned long long>(counts.taken),
                    static_cast<unsigned long long>(counts.delivered), static_cast<unsigned long long>(counts.pending),
                    static_cast<unsigned long long>(counts.dropped()),
                    static_cast<unsigned long long>(counts.stale_replay),
                    static_cast<unsigned long long>(counts.duplicate),
                    static_cast<unsigned long long>(counts.out_of_order),
                    static_cast<unsigned long long>(counts.malformed));
    }
    std::fflush(stdout);
    return exit_ok;
}

}  // namespace

Command add_stats_command(CLI::App& parent, CommonOptions& common)
{
    auto options = std::make_shared<StatsOptions>();
    CLI::App* command =
        parent.add_subcommand("stats", "print messages/s and payload bytes/s on a topic every second, totals at the end");
    command->add_option("topic", options->topic, "topic name")->required();
    add_filter_options(command, options->filter, options->parameters);
    command->add_option("--seconds", options->seconds, "end after this many seconds (default: at SIGINT)")
        ->check(seconds_check(false));
    add_common_options(command, common);
    return {command, [&common, options](StopSignal& stop) { return run_stats(common, *options, stop); }};
}

}  // namespace moxel_tool
