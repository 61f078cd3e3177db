// What the size of the shared-memory segment costs: raw Fast DDS with the
// client's settings, one way, at payloads below, at and far above the
// transport's largest message (64 KiB; larger samples go in fragments).
#include "OneWayFlow.h"

#include <cmath>
#include <cstdio>
#include <map>

namespace moxel_bench {

void run_segment_costs(BenchSetup& setup, Figures& figures)
{
    const PayloadSize payloads[] = {{"4B", 4, setup.count(20000, 100)},
                                {"64KiB", 65536, setup.count(2000, 20)},
                                {"4MiB", 4u * 1024u * 1024u, setup.count(40, 3)}};
    const uint32_t segments_mib[] = {1, 4, 16};
    const int rounds = 3;
    std::printf("\n== shared-memory segment size, raw Fast DDS one way (%d alternating rounds, median round)\n",
                rounds);
    std::printf("%-8s %-7s %10s %14s %12s %10s\n", "segment", "payload", "per round", "messages/s", "MB/s", "delivered");
    for (const auto& payload : payloads)
    {
        std::map<uint32_t, std::vector<Flow>> flows;
        for (int round = 0; round < rounds; ++round)
        {
            for (const uint32_t mib : segments_mib)
            {
                flows[mib].push_back(one_way(setup, TransportKind::raw, payload.bytes, payload.per_round,
                                             mib * 1024u * 1024u));
            }
        }
        for (const uint32_t mib : segments_mib)
        {
            const std::string key = std::to_string(mib) + "MiB." + payload.name;
            const Flow flow = median_round(flows[mib]);
            figures.set("segment_msgs_per_s." + key, flow.messages_per_s);
            figures.set("segment_delivered." + key, flow.delivered);
            std::printf("%3u MiB  %-7s %10llu %14.1f %12.1f %10.4f\n", mib, payload.name,
                        static_cast<unsigned long long>(payload.per_round), flow.messages_per_s.value_or(NAN),
                        flow.megabytes_per_s.value_or(NAN), flow.delivered.value_or(NAN));
        }
        for (const uint32_t mib : {1u, 4u})
        {
            const std::string key = "segment_ratio." + std::to_string(mib) + "MiB_16MiB." + payload.name;
            figures.set(key, ratio(figures.get("segment_msgs_per_s." + std::to_string(mib) + "MiB." + payload.name),
                                   figures.get(std::string("segment_msgs_per_s.16MiB.") + payload.name)));
            std::printf("%u MiB / 16 MiB at %s: %.3f\n", mib, payload.name, figures.get(key).value_or(NAN));
        }
    }
}

}  // namespace moxel_bench
