#include "OneWayFlow.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

namespace moxel_bench {

Flow one_way(BenchSetup& setup, TransportKind kind, std::size_t payload_size, uint64_t count, uint32_t segment_size)
{
    FollowerPair pair(setup, kind, FollowerRole::count, count, "", [](const BenchMessage&) {}, segment_size);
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

void compare_moxel_and_raw(Figures& figures, const FlowFigureKeys& keys, const std::vector<PayloadSize>& sizes,
                           int rounds, const std::function<Flow(TransportKind, const PayloadSize&)>& flow)
{
    std::printf("%-8s %-7s %10s %14s %12s %10s\n", "", "payload", "per round", "messages/s", "MB/s", "delivered");
    for (const auto& size : sizes)
    {
        const TransportKind kinds[] = {TransportKind::moxel, TransportKind::raw};
        std::map<TransportKind, std::vector<Flow>> flows;
        std::vector<double> round_ratios;
        for (int round = 0; round < rounds; ++round)
        {
            for (const TransportKind kind : kinds)
            {
                flows[kind].push_back(flow(kind, size));
            }
            if (auto round_ratio = ratio(flows[TransportKind::moxel].back().messages_per_s,
                                         flows[TransportKind::raw].back().messages_per_s))
            {
                round_ratios.push_back(*round_ratio);
            }
        }
        for (const TransportKind kind : kinds)
        {
            const std::string name = name_of(kind);
            const Flow median = median_round(flows[kind]);
            figures.set(keys.rate + "." + name + "." + size.name, median.messages_per_s);
            figures.set(keys.megabytes + "." + name + "." + size.name, median.megabytes_per_s);
            figures.set(keys.delivered + "." + name + "." + size.name, median.delivered);
            std::printf("%-8s %-7s %10llu %14.0f %12.1f %10.4f\n", name.c_str(), size.name,
                        static_cast<unsigned long long>(size.per_round), median.messages_per_s.value_or(NAN),
                        median.megabytes_per_s.value_or(NAN), median.delivered.value_or(NAN));
        }
        const Spread spread = set_ratio_spread(figures, keys.ratio + ".moxel_raw." + size.name,
                                               keys.ratio + "_spread.moxel_raw." + size.name, round_ratios);
        std::printf("moxel/raw %s: median of %zu round ratios %.3f (min %.3f, max %.3f)\n", size.name,
                    round_ratios.size(), spread.median, spread.min, spread.max);
    }
}

std::unique_ptr<BenchTransport> flow_publisher(uint32_t domain)
{
    TransportOptions options;
    options.kind = TransportKind::moxel;
    options.domain = domain;
    options.participant_name = "Bench_Leader";
    options.send_topic = leader_topic;
    return make_transport(options, [](const BenchMessage&) {});
}

}  // namespace moxel_bench
