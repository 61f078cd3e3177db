// The moxel module as a script uses it: bench/python_bench.py, run by the
// Python the module is built for as a process of its own, on a domain of its
// own per run, beside the C++ client doing the same part in the same run.
#include "PythonCosts.h"

#include "OneWayFlow.h"
#include "PythonScript.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace moxel_bench {
namespace {

/// `count` round trips of the Python pinger to the benchmark's C++ echo
/// follower, after `warm_up`, sorted (µs).
std::vector<double> python_round_trips(BenchSetup& setup, uint64_t warm_up, uint64_t count)
{
    const uint32_t domain = setup.take_domain();
    PythonScript pinger("ping", domain,
                        {"--count", std::to_string(count), "--warm-up", std::to_string(warm_up)});
    moxel::harness::ChildProcess echo({setup.self_path, "follow", "--role", "echo", "--transport", "moxel", "--domain",
                                      std::to_string(domain), "--expect", "0"});
    if (!echo.wait_for_line_containing("ready", std::chrono::seconds(15)))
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
        const auto numbers = pair.result(std::chrono::seconds(120));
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
SinkRound python_round(BenchSetup& setup, const FlowPlan& plan, const PythonPayload& payload)
{
    const uint32_t domain = setup.take_domain();
    const auto publisher = flow_publisher(domain);
    PythonScript sink("sink", domain, {"--payload", payload.option});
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

/// Each round's ratio, in the order of the rounds, for the printed line.
std::string listed(const std::vector<double>& ratios)
{
    std::string text;
    char number[32];
    for (const double value : ratios)
    {
        std::snprintf(number, sizeof number, "%s%.3f", text.empty() ? "" : " ", value);
        text += number;
    }
    return text;
}

/// One subscriber's rounds of one plan; the ratios are to the C++
/// subscriber's of the same round.
struct SideRounds
{
    std::vector<std::optional<double>> rates, cpu;
    std::vector<double> rate_ratios, cpu_ratios, extra_cpu;
    std::optional<double> delivered = 1.0;

    void add(const SinkRound& round)
    {
        rates.push_back(round.messages_per_s);
        cpu.push_back(round.cpu_us_per_message);
        delivered = delivered && round.delivered ? std::optional<double>(std::min(*delivered, *round.delivered))
                                                 : std::nullopt;
    }

    void compare(const SinkRound& round, const SinkRound& cpp)
    {
        add(round);
        if (const auto rate_ratio = ratio(round.messages_per_s, cpp.messages_per_s))
        {
            rate_ratios.push_back(*rate_ratio);
        }
        if (const auto cpu_ratio = ratio(round.cpu_us_per_message, cpp.cpu_us_per_message))
        {
            cpu_ratios.push_back(*cpu_ratio);
            extra_cpu.push_back(*round.cpu_us_per_message - *cpp.cpu_us_per_message);
        }
    }
};

constexpr std::size_t python_payload_count = std::size(python_payloads);

/// The rounds of one plan: C++ and then each Python payload in each round.
struct Rounds
{
    SideRounds cpp;
    SideRounds python[python_payload_count];
};

Rounds alternate(BenchSetup& setup, const FlowPlan& plan, int rounds)
{
    Rounds kept;
    for (int round = 0; round < rounds; ++round)
    {
        const SinkRound cpp = cpp_round(setup, plan);
        kept.cpp.add(cpp);
        // The Python payloads take turns at coming first after C++.
        for (std::size_t turn = 0; turn < python_payload_count; ++turn)
        {
            const std::size_t which = (turn + static_cast<std::size_t>(round)) % python_payload_count;
            kept.python[which].compare(python_round(setup, plan, python_payloads[which]), cpp);
        }
    }
    return kept;
}

/// Sets `prefix`.{KIND,cpp}.KEY to the medians of the rounds' CPU per
/// message and `prefix`_ratio.KIND_cpp.KEY; prints the line.
void report_cpu(Figures& figures, const std::string& prefix, const FlowPlan& plan, const PythonPayload& payload,
                SideRounds& python, SideRounds& cpp)
{
    const std::string key = plan.key;
    const std::string kind = payload.key;
    figures.set(prefix + "." + kind + "." + key, median_known(python.cpu));
    figures.set(prefix + ".cpp." + key, median_known(cpp.cpu));
    const Spread costs = set_ratio_spread(figures, prefix + "_ratio." + kind + "_cpp." + key,
                                          prefix + "_ratio_spread." + kind + "_cpp." + key, python.cpu_ratios);
    std::printf("CPU per message %-6s (µs): %-12s %7.2f, C++ %7.2f; Python/C++ median of %zu round ratios %.2f "
                "(min %.2f, max %.2f)\n",
                plan.label, payload.label, figures.get(prefix + "." + kind + "." + key).value_or(NAN),
                figures.get(prefix + ".cpp." + key).value_or(NAN), python.cpu_ratios.size(), costs.median,
                costs.min, costs.max);
}

void run_python_subscriptions(BenchSetup& setup, Figures& figures)
{
    const int rounds = setup.quick ? 1 : 5;
    const FlowPlan full_speed[] = {
        {"4 B", "4B", 4, setup.count(200000, 300), std::chrono::nanoseconds(0)},
        {"64 KiB", "64KiB", 65536, setup.count(30000, 100), std::chrono::nanoseconds(0)},
    };
    std::printf("\n== into one subscription in a process of its own, from the same publisher (a moxel client in the "
                "benchmark's process, as fast as it takes them), %d round(s), C++ and then the two Python payloads "
                "in each (taking turns at coming first), from the first send until the subscriber's report after the "
                "last. Python side: only the subscriber, a create_sub callback that counts (python_bench.py sink), "
                "its payload lent as a memoryview (create_sub(..., zero_copy=True): \"view\") or copied (the "
                "default: \"bytes\"); C++ side: the benchmark's C++ follower, a create_sub callback that counts. "
                "CPU: the subscriber process's, every thread, from its first message to its last, which at full "
                "speed follows the rate (the client's delivery thread polls for the next message; the paced figures "
                "below part that out); payload 0x5A filler\n",
                rounds);
    for (const auto& plan : full_speed)
    {
        Rounds kept = alternate(setup, plan, rounds);
        const std::string key = plan.key;
        figures.set("python_msgs_per_s.cpp." + key, median_known(kept.cpp.rates));
        figures.set("python_delivered.cpp." + key, kept.cpp.delivered);
        for (std::size_t which = 0; which < python_payload_count; ++which)
        {
            const PythonPayload& payload = python_payloads[which];
            SideRounds& python = kept.python[which];
            const std::string kind = payload.key;
            figures.set("python_msgs_per_s." + kind + "." + key, median_known(python.rates));
            figures.set("python_delivered." + kind + "." + key, python.delivered);
            const Spread rates = set_ratio_spread(figures, "python_throughput_ratio." + kind + "_cpp." + key,
                                                  "python_throughput_ratio_spread." + kind + "_cpp." + key,
                                                  python.rate_ratios);
            std::printf("throughput %-6s (messages/s): %-12s %9.0f, C++ %9.0f; Python/C++ median of %zu round "
                        "ratios %.3f (min %.3f, max %.3f; rounds %s); delivered in order Python %.4f, C++ %.4f\n",
                        plan.label, payload.label, figures.get("python_msgs_per_s." + kind + "." + key).value_or(NAN),
                        figures.get("python_msgs_per_s.cpp." + key).value_or(NAN), python.rate_ratios.size(),
                        rates.median, rates.min, rates.max, listed(python.rate_ratios).c_str(),
                        python.delivered.value_or(NAN), kept.cpp.delivered.value_or(NAN));
        }
        for (std::size_t which = 0; which < python_payload_count; ++which)
        {
            report_cpu(figures, "python_cpu_us_full_speed", plan, python_payloads[which], kept.python[which],
                       kept.cpp);
        }
    }

    // At full speed a subscriber's CPU per message follows its rate: the
    // client's delivery thread polls up to 200 µs for the next message
    // before it sleeps, and the receive thread works on at the rate the
    // slower reader allows. A flow spaced far beyond that window costs both
    // subscribers the same polling and receiving per message, so what the
    // Python one spends beyond the C++ one is the hop into Python.
    const int paced_rounds = setup.quick ? 1 : 3;
    const std::chrono::nanoseconds spacing(1000000);
    const FlowPlan paced[] = {
        {"4 B", "4B", 4, setup.count(3000, 300), spacing},
        {"64 KiB", "64KiB", 65536, setup.count(3000, 300), spacing},
    };
    std::printf("\n== the same, paced at 1,000 messages/s (beyond the delivery thread's 200 µs of polling, the same "
                "for both), %d round(s): the Python callback's CPU per message beyond the C++ callback's, the GIL "
                "hop (taking the GIL, the arguments made Python objects, the call; with bytes, the payload's copy)\n",
                paced_rounds);
    for (const auto& plan : paced)
    {
        Rounds kept = alternate(setup, plan, paced_rounds);
        const std::string key = plan.key;
        for (std::size_t which = 0; which < python_payload_count; ++which)
        {
            const PythonPayload& payload = python_payloads[which];
            SideRounds& python = kept.python[which];
            const std::string kind = payload.key;
            report_cpu(figures, "python_cpu_us_paced", plan, payload, python, kept.cpp);
            const Spread extra =
                set_ratio_spread(figures, "python_gil_hop_us." + kind + "." + key,
                                 "python_gil_hop_us_spread." + kind + "." + key, python.extra_cpu);
            std::printf("GIL hop %-6s (µs per message, Python CPU - C++ CPU, median of %zu rounds): %-12s %.2f (min "
                        "%.2f, max %.2f); delivered in order Python %.4f, C++ %.4f\n",
                        plan.label, python.extra_cpu.size(), payload.label, extra.median, extra.min, extra.max,
                        python.delivered.value_or(NAN), kept.cpp.delivered.value_or(NAN));
        }
    }
}

}  // namespace

void run_python_costs(BenchSetup& setup, Figures& figures)
{
    if (!python_module_built())
    {
        std::printf("\n== Python: the moxel module is not built in %s; left out\n", python_module_dir);
        return;
    }
    std::printf("\n== the moxel module for Python (%s, a process of its own) against the C++ client, in the same run\n",
                python_program);
    run_python_round_trips(setup, figures);
    run_python_subscriptions(setup, figures);
}

}  // namespace moxel_bench
