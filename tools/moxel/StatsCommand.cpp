#include "ArrivalWindow.h"
#include "Command.h"
#include "ExitCode.h"

#include "DropCountsText.h"
#include "Json.h"

#include "moxel/Moxel.h"

#include <cstdio>
#include <stdexcept>

namespace moxel::tool {

namespace {

using base::json_number;
using base::json_string;
using Clock = std::chrono::steady_clock;

struct StatsOptions
{
    std::string topic;
    std::string filter;
    std::vector<std::string> parameters;
    double seconds = 0;  // 0: until SIGINT or SIGTERM
    double window_s = 10;
    std::string format = "text";
};

std::string formatted(const char* format, double a, double b = 0, double c = 0, double d = 0)
{
    char text[160];
    std::snprintf(text, sizeof text, format, a, b, c, d);
    return text;
}

std::string window_text(const std::string& topic, const WindowFigures& figures, uint64_t messages, uint64_t bytes)
{
    std::string line = topic + ": ";
    if (figures.messages < 2)
    {
        line += "fewer than 2 messages in the last " + formatted("%.0f", figures.window_s) + " s";
    }
    else
    {
        line += formatted("%.1f msg/s, %.1f B/s over %.1f s", figures.rate, figures.byte_rate, figures.span_s) +
                formatted("; interval min %.6f s, max %.6f s, std dev %.6f s", figures.interval_min,
                          figures.interval_max, figures.interval_stddev) +
                formatted("; latency p50 %.3f ms, max %.3f ms", figures.latency_p50 * 1000, figures.latency_max * 1000);
    }
    return line + " (total " + std::to_string(messages) + " messages, " + std::to_string(bytes) + " bytes)";
}

std::string window_json(const std::string& topic, const WindowFigures& figures, uint64_t messages, uint64_t bytes)
{
    const bool enough = figures.messages >= 2;
    return "{\"topic\":" + json_string(topic) + ",\"window_s\":" + json_number(figures.window_s) +
           ",\"window_messages\":" + std::to_string(figures.messages) +
           ",\"rate\":" + (enough ? json_number(figures.rate) : "null") +
           ",\"byte_rate\":" + (enough ? json_number(figures.byte_rate) : "null") +
           ",\"interval_min_s\":" + (enough ? json_number(figures.interval_min) : "null") +
           ",\"interval_max_s\":" + (enough ? json_number(figures.interval_max) : "null") +
           ",\"interval_stddev_s\":" + (enough ? json_number(figures.interval_stddev) : "null") +
           ",\"latency_p50_s\":" + (figures.messages > 0 ? json_number(figures.latency_p50) : "null") +
           ",\"latency_max_s\":" + (figures.messages > 0 ? json_number(figures.latency_max) : "null") +
           ",\"messages\":" + std::to_string(messages) + ",\"bytes\":" + std::to_string(bytes) + "}";
}

std::string summary_text(const std::string& topic, uint64_t messages, uint64_t bytes, double duration,
                         const Moxel::SubscriptionCounts& counts)
{
    return topic + ": " + std::to_string(messages) + " messages, " + std::to_string(bytes) + " bytes in " +
           formatted("%.1f s (%.1f msg/s on average)", duration, duration > 0 ? double(messages) / duration : 0.0) +
           "\n" + topic + ": taken " + std::to_string(counts.taken) + ", delivered " +
           std::to_string(counts.delivered) + ", pending " + std::to_string(counts.pending) + ", dropped " +
           std::to_string(counts.dropped()) + " (" + base::drop_counts_text(counts) + ")";
}

std::string summary_json(const std::string& topic, uint64_t messages, uint64_t bytes, double duration,
                         const Moxel::SubscriptionCounts& counts)
{
    return "{\"topic\":" + json_string(topic) + ",\"summary\":true,\"messages\":" + std::to_string(messages) +
           ",\"bytes\":" + std::to_string(bytes) + ",\"duration_s\":" + json_number(duration) +
           ",\"taken\":" + std::to_string(counts.taken) + ",\"delivered\":" + std::to_string(counts.delivered) +
           ",\"pending\":" + std::to_string(counts.pending) + ",\"dropped\":" + std::to_string(counts.dropped()) +
           "," + base::drop_counts_json(counts) + "}";
}

int run_stats(const CommonOptions& common, const StatsOptions& options, StopSignal& stop)
{
    const bool json = options.format == "json";
    ArrivalWindow window(std::chrono::duration<double>(options.window_s));

    const auto client = open_client(common, "moxel-stats");
    try
    {
        // A wire subscription: its samples carry the writer's time stamp.
        client->create_wire_sub(
            options.topic,
            [&](moxel::WireSample& sample) {
                window.add(Clock::now(), sample.data.size(),
                           static_cast<double>(sample.reception_time_ns - sample.source_time_ns) / 1e9);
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
    Clock::time_point tick = start;
    while (true)
    {
        tick = std::min(tick + std::chrono::seconds(1), end);
        if (stop.wait_until(tick) || tick == end)
        {
            break;
        }
        const WindowFigures figures = window.figures(Clock::now());
        const auto [messages, bytes] = window.totals();
        if (!write_stdout_line(json ? window_json(options.topic, figures, messages, bytes)
                                    : window_text(options.topic, figures, messages, bytes)))
        {
            write_stderr_line("moxel stats: " + stdout_failure());
            return exit_incomplete;
        }
    }

    const double duration = std::chrono::duration<double>(Clock::now() - start).count();
    const auto [messages, bytes] = window.totals();
    // What the subscription did with every message its readers took.
    const auto counts = client->subscription_counts(options.topic);
    const bool written = write_stdout_line(json ? summary_json(options.topic, messages, bytes, duration, counts)
                                                : summary_text(options.topic, messages, bytes, duration, counts));
    return written ? exit_ok : exit_incomplete;
}

}  // namespace

Command add_stats_command(CLI::App& parent, CommonOptions& common)
{
    auto options = std::make_shared<StatsOptions>();
    CLI::App* command = parent.add_subcommand(
        "stats", "print the rate, payload bytes/s and interval jitter on a topic every second, totals at the end");
    command->add_option("topic", options->topic, "topic name")->required();
    add_filter_options(command, options->filter, options->parameters);
    add_duration_option(command, options->seconds, "end after this many seconds (default: at Ctrl-C)");
    command->add_option("--window", options->window_s, "seconds of arrivals that the rate and intervals cover")
        ->check(seconds_check(false))
        ->capture_default_str();
    add_format_option(command, options->format);
    add_common_options(command, common);
    add_help_footer(command, "moxel stats Telemetry --window 5 --duration 30");
    return {command, [&common, options](StopSignal& stop) { return run_stats(common, *options, stop); }};
}

}  // namespace moxel::tool
