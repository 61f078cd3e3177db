#include "BenchSetup.h"

#include <cmath>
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
    FollowerPair pair(setup, kind, FollowerRole::count, count, "", [](BenchMessage&) {});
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
    std::printf("\n== throughput, one way, as fast as the writer may send\n");
    std::printf("%-8s %-7s %10s %14s %12s %10s\n", "", "payload", "messages", "messages/s", "MB/s", "delivered");
    for (const auto& size : sizes)
    {
        for (const TransportKind kind : {TransportKind::moxel, TransportKind::raw})
        {
            const std::string name = name_of(kind);
            const Flow flow = one_way(setup, kind, size.bytes, size.count);
            figures.set("throughput_msgs_per_s." + name + "." + size.name, flow.messages_per_s);
            figures.set("throughput_MB_per_s." + name + "." + size.name, flow.megabytes_per_s);
            figures.set("delivered." + name + "." + size.name, flow.delivered);
            std::printf("%-8s %-7s %10llu %14.0f %12.1f %10.4f\n", name.c_str(), size.name,
                        static_cast<unsigned long long>(size.count), flow.messages_per_s.value_or(NAN),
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
