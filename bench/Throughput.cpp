#include "BenchSetup.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <cstdio>
#include <cstring>

namespace moxel_bench {
namespace {

struct Flow
{
    std::optional<double> messages_per_s, megabytes_per_s, delivered;
};

Flow one_way(BenchSetup& setup, TransportKind kind, std::size_t payload_size, uint64_t count)
{
    FollowerPair pair(setup, kind, FollowerRole::count, count, "", [](const BenchMessage&) {});
    std::vector<uint8_t> payload(payload_size, 0x5A);
    const uint64_t started_ns = monotonic_ns();
    for (uint32_t sequence = 0; sequence < count; ++sequence)
    {
        std::memcpy(payload.data(), &sequence, std::min(payload.size(), sizeof sequence));
        pair.leader().send("Bench_Follower", "flow", payload.data(), payload.size());
    }
    const auto result = pair.result(std::chrono::seconds(120));
    if (!result || result->size() < 3 || (*result)[0] == 0)
    {
        return {std::nullopt, std::nullopt, result ? std::optional<double>(0.0) : std::nullopt};
    }
    const double received = (*result)[0];
    const double in_order = (*result)[1];
    const double seconds = ((*result)[2] - double(started_ns)) / 1e9;
    return {received / seconds, received * double(payload_size) / seconds / 1e6, in_order / double(count)};
}

// The round of median rate; delivered is the worst round's, since every
// message of every round must arrive.
Flow median_round(std::vector<Flow> flows)
{
    std::optional<double> worst_delivered = 1.0;
    for (const auto& flow : flows)
    {
        worst_delivered = flow.delivered && worst_delivered ? std::min(*flow.delivered, *worst_delivered)
                                                            : std::optional<double>();
    }
    std::sort(flows.begin(), flows.end(), [](const Flow& a, const Flow& b) {
        return a.messages_per_s.value_or(0) < b.messages_per_s.value_or(0);
    });
    Flow median = flows[flows.size() / 2];
    median.delivered = worst_delivered;
    return median;
}

}  // namespace

void run_throughput(BenchSetup& setup, Figures& figures)
{
    struct Size
    {
        const char* name;
        std::size_t bytes;
        uint64_t count;
    };
    const Size sizes[] = {{"4B", 4, setup.count(200000, 500)}, {"64KiB", 65536, setup.count(20000, 200)}};
    std::printf("\n== throughput, one way, as fast as the writer may send (median of 3 alternating rounds)\n");
    std::printf("%-8s %-7s %10s %14s %12s %10s\n", "", "payload", "per round", "messages/s", "MB/s", "delivered");
    for (const auto& size : sizes)
    {
        // Rounds alternate between the transports, so that the machine's
        // slower and faster moments fall on both; each figure is the median round.
        constexpr int rounds = 3;
        const TransportKind kinds[] = {TransportKind::moxel, TransportKind::raw};
        std::map<TransportKind, std::vector<Flow>> flows;
        for (int round = 0; round < rounds; ++round)
        {
            for (const TransportKind kind : kinds)
            {
                flows[kind].push_back(one_way(setup, kind, size.bytes, size.count / rounds));
            }
        }
        for (const TransportKind kind : kinds)
        {
            const std::string name = name_of(kind);
            const Flow flow = median_round(flows[kind]);
            figures.set("throughput_msgs_per_s." + name + "." + size.name, flow.messages_per_s);
            figures.set("throughput_MB_per_s." + name + "." + size.name, flow.megabytes_per_s);
            figures.set("delivered." + name + "." + size.name, flow.delivered);
            std::printf("%-8s %-7s %10llu %14.0f %12.1f %10.4f\n", name.c_str(), size.name,
                        static_cast<unsigned long long>(size.count / rounds), flow.messages_per_s.value_or(NAN),
                        flow.megabytes_per_s.value_or(NAN), flow.delivered.value_or(NAN));
        }
        const std::string suffix = std::string(".") + size.name;
        figures.set("throughput_ratio.moxel_raw" + suffix,
                    ratio(figures.get("throughput_msgs_per_s.moxel" + suffix),
                          figures.get("throughput_msgs_per_s.raw" + suffix)));
        std::printf("moxel/raw %s: %.3f\n", size.name, figures.get("throughput_ratio.moxel_raw" + suffix).value_or(NAN));
    }
}

}  // namespace moxel_bench
