#include "OneWayFlow.h"

#include <cmath>
#include <cstdio>
#include <map>

namespace moxel_bench {

void run_throughput(BenchSetup& setup, Figures& figures)
{
    const PayloadSize sizes[] = {{"4B", 4, setup.count(100000, 100)}, {"64KiB", 65536, setup.count(20000, 40)}};
    // Rounds alternate between the transports, so that the machine's slower
    // and faster moments fall on both; a ratio is taken per round.
    const int rounds = setup.quick ? 3 : 7;
    std::printf("\n== throughput, one way, as fast as the writer may send (%d alternating rounds, median round)\n",
                rounds);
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
                flows[kind].push_back(one_way(setup, kind, size.bytes, size.per_round));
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
            const Flow flow = median_round(flows[kind]);
            figures.set("throughput_msgs_per_s." + name + "." + size.name, flow.messages_per_s);
            figures.set("throughput_MB_per_s." + name + "." + size.name, flow.megabytes_per_s);
            figures.set("delivered." + name + "." + size.name, flow.delivered);
            std::printf("%-8s %-7s %10llu %14.0f %12.1f %10.4f\n", name.c_str(), size.name,
                        static_cast<unsigned long long>(size.per_round), flow.messages_per_s.value_or(NAN),
                        flow.megabytes_per_s.value_or(NAN), flow.delivered.value_or(NAN));
        }
        const Spread spread = set_ratio_spread(figures, std::string("throughput_ratio.moxel_raw.") + size.name,
                                               std::string("throughput_ratio_spread.moxel_raw.") + size.name,
                                               round_ratios);
        std::printf("moxel/raw %s: median of %zu round ratios %.3f (min %.3f, max %.3f)\n", size.name,
                    round_ratios.size(), spread.median, spread.min, spread.max);
    }
}

}  // namespace moxel_bench
