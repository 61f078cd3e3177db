// The moxel module as a script uses it: bench/python_bench.py, run by the
// Python the module is built for as a process of its own, on a domain of its
// own per run, beside the C++ client doing the same part in the same run.
#include "PythonCosts.h"

#include "OneWayFlow.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace moxel_bench {
namespace {

constexpr auto ready_within = std::chrono::seconds(15);
constexpr auto report_within = std::chrono::seconds(120);

const char* const python_program = MOXEL_BENCH_PYTHON;
const char* const script_path = MOXEL_BENCH_PYTHON_SCRIPT;
const char* const module_dir = MOXEL_BENCH_PYTHON_DIR;

/// Whether the build's python folder holds the package with its extension.
bool module_built()
{
    const std::filesystem::path package = std::filesystem::path(module_dir) / "moxel";
    std::error_code error;
    if (!std::filesystem::exists(package / "__init__.py", error))
    {
        return false;
    }
    for (const auto& entry : std::filesystem::directory_iterator(package, error))
    {
        const std::string name = entry.path().filename().string();
        if (name.rfind("_moxel", 0) == 0 && entry.path().extension() == ".so")
        {
            return true;
        }
    }
    return false;
}

/// The number after `"key": ` in the script's JSON line; nullopt for null or none.
std::optional<double> json_number(const std::string& json, const std::string& key)
{
    const std::string opening = "\"" + key + "\": ";
    const std::size_t at = json.find(opening);
    if (at == std::string::npos)
    {
        return std::nullopt;
    }
    const char* from = json.c_str() + at + opening.size();
    char* end = nullptr;
    const double value = std::strtod(from, &end);
    return end == from ? std::nullopt : std::optional<double>(value);
}

/// The numbers of the list after `"key": ` in the script's JSON line.
std::vector<double> json_numbers(const std::string& json, const std::string& key)
{
    const std::string opening = "\"" + key + "\": [";
    const std::size_t from = json.find(opening);
    const std::size_t to = from == std::string::npos ? from : json.find(']', from);
    if (to == std::string::npos)
    {
        return {};
    }
    std::string list = json.substr(from + opening.size(), to - from - opening.size());
    std::replace(list.begin(), list.end(), ',', ' ');
    std::istringstream in(list);
    std::vector<double> numbers;
    double number = 0;
    while (in >> number)
    {
        numbers.push_back(number);
    }
    return numbers;
}

/// python_bench.py in one of its modes, with the build's module first on its path.
class PythonScript
{
public:
    PythonScript(const std::string& mode, uint32_t domain, const std::vector<std::string>& options = {})
        : mode_(mode), child_(command_line(mode, domain, options), false,
                              // Nothing of the run is left in the build's or the source's folders.
                              {std::string("PYTHONPATH=") + module_dir, "PYTHONDONTWRITEBYTECODE=1"})
    {
    }

    void wait_ready()
    {
        if (!child_.wait_for_line_containing("ready", ready_within))
        {
            throw std::runtime_error("python_bench.py " + mode_ + " did not get ready within 15 s");
        }
    }

    /// Its figures, the JSON object of its last line, as soon as they come.
    std::string figures()
    {
        const auto deadline = std::chrono::steady_clock::now() + report_within;
        while (const auto line = child_.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
                   deadline - std::chrono::steady_clock::now())))
        {
            if (!line->empty() && line->front() == '{')
            {
                return *line;
            }
        }
        throw std::runtime_error("python_bench.py " + mode_ + " gave no figures");
    }

    /// Waits for the script to end by itself, after its figures.
    void finish()
    {
        while (child_.read_line(std::chrono::seconds(10)))
        {
        }
        const auto code = child_.wait_exit(std::chrono::seconds(10));
        if (code != 0)
        {
            throw std::runtime_error("python_bench.py " + mode_ + " ended with " +
                                     (code ? "exit code " + std::to_string(*code) : std::string("no exit in 10 s")));
        }
    }

private:
    static std::vector<std::string> command_line(const std::string& mode, uint32_t domain,
                                                 const std::vector<std::string>& options)
    {
        std::vector<std::string> argv{python_program, script_path, mode, "--domain", std::to_string(domain)};
        argv.insert(argv.end(), options.begin(), options.end());
        return argv;
    }

    std::string mode_;
    moxel::harness::ChildProcess child_;
};

/// `count` round trips of the Python pinger to the benchmark's C++ echo
/// follower, after `warm_up`, sorted (µs).
std::vector<double> python_round_trips(BenchSetup& setup, uint64_t warm_up, uint64_t count)
{
    const uint32_t domain = setup.take_domain();
    PythonScript pinger("ping", domain,
                        {"--count", std::to_string(count), "--warm-up", std::to_string(warm_up)});
    moxel::harness::ChildProcess echo({setup.self_path, "follow", "--role", "echo", "--transport", "moxel", "--domain",
                                      std::to_string(domain), "--expect", "0"});
    if (!echo.wait_for_line_containing("ready", ready_within))
    {
        throw std::runtime_error("the C++ echo follower did not get ready within 15 s");
    }
    pinger.wait_ready();
    const std::string json = pinger.figures();
    pinger.finish();
    // The pinger's "end" ends the follower.
    while (echo.read_line(std::chrono::seconds(10)))
    {
    }
    echo.wait_exit(std::chrono::seconds(10));
    std::vector<double> samples = json_numbers(json, "samples_us");
    if (samples.size() != count)
    {
        throw std::runtime_error("python_bench.py ping gave " + std::to_string(samples.size()) + " of " +
                                 std::to_string(count) + " round trips");
    }
    std::sort(samples.begin(), samples.end());
    return samples;
}

void run_python_round_trips(BenchSetup& setup, Figures& figures)
{
    const uint64_t warm_up = setup.count(200, 20);
    const uint64_t count = setup.count(2000, 200);
    // In turns, so that the machine's slower and faster moments fall on both alike.
    const uint64_t turns = setup.quick ? 1 : 2;
    std::vector<double> python, cpp;
    for (uint64_t turn = 0; turn < turns; ++turn)
    {
        const uint64_t share = count / turns + (turn < count % turns ? 1 : 0);
        const std::vector<double> cpp_turn = round_trip_samples(setup, TransportKind::moxel, warm_up, share);
        const std::vector<double> python_turn = python_round_trips(setup, warm_up, share);
        cpp.insert(cpp.end(), cpp_turn.begin(), cpp_turn.end());
        python.insert(python.end(), python_turn.begin(), python_turn.end());
    }
    std::sort(cpp.begin(), cpp.end());
    std::sort(python.begin(), python.end());
    set_distribution(figures, "python_rtt_us.python", python);
    set_distribution(figures, "python_rtt_us.cpp", cpp);
    std::printf("\n== round trip, 4-byte payload, %llu round trips (each after %llu warm-up) in %llu turn(s) of each, to "
                "the same kind of responder: the benchmark's C++ echo follower (moxel), a process of its own. Python "
                "side: only the pinger (publish, then Subscription.get); C++ side: the pinger in the benchmark's "
                "process (publish, then a condition variable)\n",
                static_cast<unsigned long long>(count), static_cast<unsigned long long>(warm_up),
                static_cast<unsigned long long>(turns));
    for (const char* statistic : {"median", "p99"})
    {
        const std::string key = std::string(".") + statistic;
        const auto python_us = figures.get("python_rtt_us.python" + key);
        const auto cpp_us = figures.get("python_rtt_us.cpp" + key);
        figures.set(std::string("python_rtt_ratio.python_cpp.") + statistic, ratio(python_us, cpp_us));
        std::printf("round trip 4 B, %-6s (µs): Python %8.1f, C++ %8.1f; Python/C++ %.2f\n", statistic,
                    python_us.value_or(NAN), cpp_us.value_or(NAN),
                    figures.get(std::string("python_rtt_ratio.python_cpp.") + statistic).value_or(NAN));
    }
}

/// What a counting subscriber said after the "end" message.
struct SubscriberReport
{
    double received = 0;
    double in_order = 0;
    std::optional<double> cpu_us;  // its process's, every thread, from "start" to "end"
};

/// One round into one subscriber.
struct SinkRound
{
    std::optional<double> messages_per_s, cpu_us_per_message, delivered;
};

/// A round's flow: `count` messages of `payload_size` bytes, `spacing` apart
/// (0: as fast as the publisher takes them).
struct FlowPlan
{
    const char* label;  // as printed
    const char* key;    // in the figures
    std::size_t payload_size;
    uint64_t count;
    std::chrono::nanoseconds spacing;
};

/// "start", the plan's messages, and "end"; timed from the first message
/// until the subscriber's report, which `report` waits for.
SinkRound feed(BenchTransport& publisher, const FlowPlan& plan,
               const std::function<std::optional<SubscriberReport>()>& report)
{
    std::vector<uint8_t> payload(plan.payload_size, 0x5A);
    publisher.send("Bench_Follower", "start", nullptr, 0);
    const auto first = std::chrono::steady_clock::now();
    const uint64_t started_ns = monotonic_ns();
    for (uint32_t sequence = 0; sequence < plan.count; ++sequence)
    {
        if (plan.spacing.count() > 0)
        {
            std::this_thread::sleep_until(first + plan.spacing * sequence);
        }
        std::memcpy(payload.data(), &sequence, std::min(payload.size(), sizeof sequence));
        publisher.send("Bench_Follower", "flow", payload.data(), payload.size());
    }
    publisher.send("Bench_Follower", "end", nullptr, 0);
    const std::optional<SubscriberReport> said = report();
    const double seconds = double(monotonic_ns() - started_ns) / 1e9;
    if (!said)
    {
        return {};
    }
    SinkRound round;
    round.delivered = said->in_order / double(plan.count);
    if (said->received > 0)
    {
        round.messages_per_s = said->received / seconds;
        if (said->cpu_us)
        {
            round.cpu_us_per_message = *said->cpu_us / said->received;
        }
    }
    return round;
}

/// Into the benchmark's C++ follower, whose filter role without a filter
/// counts the messages between "start" and "end" and says its CPU time between them.
SinkRound cpp_round(BenchSetup& setup, const FlowPlan& plan)
{
    FollowerPair pair(setup, TransportKind::moxel, FollowerRole::filter, 0, "", [](const BenchMessage&) {});
    const SinkRound round = feed(pair.leader(), plan, [&]() -> std::optional<SubscriberReport> {
        const auto numbers = pair.result(report_within);
        if (!numbers || numbers->size() < 3)
        {
            return std::nullopt;
        }
        return SubscriberReport{(*numbers)[0], (*numbers)[1], (*numbers)[2]};
    });
    pair.wait_for_follower_exit(std::chrono::seconds(10));
    return round;
}

/// Into python_bench.py's create_sub callback, from the same kind of
/// publisher as the follower pair's.
SinkRound python_round(BenchSetup& setup, const FlowPlan& plan)
{
    TransportOptions options;
    options.kind = TransportKind::moxel;
    options.domain = setup.take_domain();
    options.participant_name = "Bench_Leader";
    options.send_topic = leader_topic;
    const auto publisher = make_transport(options, [](const BenchMessage&) {});
    PythonScript sink("sink", options.domain);
    sink.wait_ready();
    if (!publisher->wait_for_peer(std::chrono::seconds(10)))
    {
        throw std::runtime_error("python_bench.py sink's reader did not match within 10 s");
    }
    const SinkRound round = feed(*publisher, plan, [&]() -> std::optional<SubscriberReport> {
        const std::string json = sink.figures();
        const auto received = json_number(json, "received");
        const auto in_order = json_number(json, "in_order");
        if (!received || !in_order)
        {
            return std::nullopt;
        }
        if (*in_order != double(plan.count) || !json_number(json, "cpu_us"))
        {
            // What the client took and dropped tells a lost flow from a foreign one on the domain.
            std::fprintf(stderr, "moxel-bench: python: a round of %llu messages fell short: %s\n",
                         static_cast<unsigned long long>(plan.count), json.c_str());
        }
        return SubscriberReport{*received, *in_order, json_number(json, "cpu_us")};
    });
    sink.finish();
    return round;
}

/// The values that are known, sorted.
std::vector<double> known_values(const std::vector<std::optional<double>>& values)
{
    std::vector<double> known;
    for (const auto& value : values)
    {
        if (value)
        {
            known.push_back(*value);
        }
    }
    std::sort(known.begin(), known.end());
    return known;
}

/// The median of the known values; nullopt when none is.
std::optional<double> median_known(const std::vector<std::optional<double>>& values)
{
    const std::vector<double> known = known_values(values);
    return known.empty() ? std::nullopt : std::optional<double>(quantile(known, 0.5));
}

/// The rounds of one plan, C++ then Python in each, and what they give.
struct Rounds
{
    std::vector<std::optional<double>> python_rates, cpp_rates, python_cpu, cpp_cpu, extra_cpu;
    std::vector<double> rate_ratios, cpu_ratios;
    std::optional<double> python_delivered = 1.0, cpp_delivered = 1.0;
};

Rounds alternate(BenchSetup& setup, const FlowPlan& plan, int rounds)
{
    Rounds kept;
    auto worst = [](std::optional<double>& so_far, std::optional<double> delivered) {
        so_far = so_far && delivered ? std::optional<double>(std::min(*so_far, *delivered)) : std::nullopt;
    };
    for (int round = 0; round < rounds; ++round)
    {
        const SinkRound cpp = cpp_round(setup, plan);
        const SinkRound python = python_round(setup, plan);
        worst(kept.cpp_delivered, cpp.delivered);
        worst(kept.python_delivered, python.delivered);
        kept.cpp_rates.push_back(cpp.messages_per_s);
        kept.python_rates.push_back(python.messages_per_s);
        kept.cpp_cpu.push_back(cpp.cpu_us_per_message);
        kept.python_cpu.push_back(python.cpu_us_per_message);
        if (const auto rate_ratio = ratio(python.messages_per_s, cpp.messages_per_s))
        {
            kept.rate_ratios.push_back(*rate_ratio);
        }
        if (const auto cpu_ratio = ratio(python.cpu_us_per_message, cpp.cpu_us_per_message))
        {
            kept.cpu_ratios.push_back(*cpu_ratio);
            kept.extra_cpu.push_back(*python.cpu_us_per_message - *cpp.cpu_us_per_message);
        }
    }
    return kept;
}

/// Sets `prefix`.{python,cpp}.KEY to the medians of the rounds' CPU per
/// message and `prefix`_ratio.python_cpp.KEY; prints the line.
void report_cpu(Figures& figures, const std::string& prefix, const FlowPlan& plan, Rounds& rounds)
{
    const std::string key = plan.key;
    figures.set(prefix + ".python." + key, median_known(rounds.python_cpu));
    figures.set(prefix + ".cpp." + key, median_known(rounds.cpp_cpu));
    const Spread costs = set_ratio_spread(figures, prefix + "_ratio.python_cpp." + key,
                                          prefix + "_ratio_spread.python_cpp." + key, rounds.cpu_ratios);
    std::printf("CPU per message %-6s (µs): Python %7.2f, C++ %7.2f; Python/C++ median of %zu round ratios %.2f "
                "(min %.2f, max %.2f)\n",
                plan.label, figures.get(prefix + ".python." + key).value_or(NAN),
                figures.get(prefix + ".cpp." + key).value_or(NAN), rounds.cpu_ratios.size(), costs.median,
                costs.min, costs.max);
}

void run_python_subscriptions(BenchSetup& setup, Figures& figures)
{
    const int rounds = setup.quick ? 1 : 3;
    const FlowPlan full_speed[] = {
        {"4 B", "4B", 4, setup.count(200000, 300), std::chrono::nanoseconds(0)},
        {"64 KiB", "64KiB", 65536, setup.count(20000, 100), std::chrono::nanoseconds(0)},
    };
    std::printf("\n== into one subscription in a process of its own, from the same publisher (a moxel client in the "
                "benchmark's process, as fast as it takes them), %d round(s), C++ then Python in each, from the "
                "first send until the subscriber's report after the last. Python side: only the subscriber, a "
                "create_sub callback that counts (python_bench.py sink); C++ side: the benchmark's C++ follower, a "
                "create_sub callback that counts. CPU: the subscriber process's, every thread, from its first "
                "message to its last, which at full speed follows the rate (the client's delivery thread polls for "
                "the next message; the paced figures below part that out); payload 0x5A filler\n",
                rounds);
    for (const auto& plan : full_speed)
    {
        Rounds kept = alternate(setup, plan, rounds);
        const std::string key = plan.key;
        figures.set("python_msgs_per_s.python." + key, median_known(kept.python_rates));
        figures.set("python_msgs_per_s.cpp." + key, median_known(kept.cpp_rates));
        figures.set("python_delivered.python." + key, kept.python_delivered);
        figures.set("python_delivered.cpp." + key, kept.cpp_delivered);
        const Spread rates = set_ratio_spread(figures, "python_throughput_ratio.python_cpp." + key,
                                              "python_throughput_ratio_spread.python_cpp." + key, kept.rate_ratios);
        std::printf("throughput %-6s (messages/s): Python %9.0f, C++ %9.0f; Python/C++ median of %zu round ratios "
                    "%.3f (min %.3f, max %.3f); delivered in order Python %.4f, C++ %.4f\n",
                    plan.label, figures.get("python_msgs_per_s.python." + key).value_or(NAN),
                    figures.get("python_msgs_per_s.cpp." + key).value_or(NAN), kept.rate_ratios.size(),
                    rates.median, rates.min, rates.max, kept.python_delivered.value_or(NAN),
                    kept.cpp_delivered.value_or(NAN));
        report_cpu(figures, "python_cpu_us_full_speed", plan, kept);
    }

    // At full speed a subscriber's CPU per message follows its rate: the
    // client's delivery thread polls up to 200 µs for the next message
    // before it sleeps, and the receive thread works on at the rate the
    // slower reader allows. A flow spaced far beyond that window costs both
    // subscribers the same polling and receiving per message, so what the
    // Python one spends beyond the C++ one is the hop into Python.
    const std::chrono::nanoseconds spacing(1000000);
    const FlowPlan paced[] = {
        {"4 B", "4B", 4, setup.count(5000, 300), spacing},
        {"64 KiB", "64KiB", 65536, setup.count(5000, 300), spacing},
    };
    std::printf("\n== the same, paced at 1,000 messages/s (beyond the delivery thread's 200 µs of polling, the same "
                "for both): the Python callback's CPU per message beyond the C++ callback's, the GIL hop (taking the "
                "GIL, the arguments made Python objects, the call)\n");
    for (const auto& plan : paced)
    {
        Rounds kept = alternate(setup, plan, rounds);
        const std::string key = plan.key;
        report_cpu(figures, "python_cpu_us_paced", plan, kept);
        const Spread extra = set_ratio_spread(figures, "python_gil_hop_us." + key, "python_gil_hop_us_spread." + key,
                                              known_values(kept.extra_cpu));
        std::printf("GIL hop %-6s (µs per message, Python CPU - C++ CPU, median of %zu rounds): %.2f (min %.2f, max "
                    "%.2f); delivered in order Python %.4f, C++ %.4f\n",
                    plan.label, kept.extra_cpu.size(), extra.median, extra.min, extra.max,
                    kept.python_delivered.value_or(NAN), kept.cpp_delivered.value_or(NAN));
    }
}

}  // namespace

void run_python_costs(BenchSetup& setup, Figures& figures)
{
    if (!module_built())
    {
        std::printf("\n== Python: the moxel module is not built in %s; left out\n", module_dir);
        return;
    }
    std::printf("\n== the moxel module for Python (%s, a process of its own) against the C++ client, in the same run\n",
                python_program);
    run_python_round_trips(setup, figures);
    run_python_subscriptions(setup, figures);
}

}  // namespace moxel_bench
