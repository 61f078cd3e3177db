// How long a lost message takes to be repaired: one-way delay of a paced
// flow, and the time a flow takes when the shared-memory segment is too small
// for it and drops messages. Run on a clean host it shows the floor; run under
// bench/lossy-loopback.sh (UDP only, a share of the datagrams dropped) it
// shows what the writer's repair timing costs.
#include "OneWayFlow.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <time.h>

namespace moxel_bench {
namespace {

struct Repaired
{
    std::optional<double> total_ms, delay_us_median, delay_us_p99, delay_us_max, delivered;
};

void pause_until(uint64_t ns)
{
    const timespec at{static_cast<time_t>(ns / 1000000000ull), static_cast<long>(ns % 1000000000ull)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0)
    {
    }
}

/// `count` messages of `payload_size` bytes, one every `interval_us` (0: as
/// fast as the writer may), each stamped with its send time.
Repaired timed_flow(BenchSetup& setup, TransportKind kind, std::size_t payload_size, uint64_t count,
                    uint64_t interval_us, uint32_t segment_size)
{
    FollowerPair pair(setup, kind, FollowerRole::latency, count, "", [](const BenchMessage&) {}, segment_size);
    std::vector<uint8_t> payload(std::max(payload_size, latency_payload_min), 0x5A);
    const uint64_t started_ns = monotonic_ns();
    for (uint32_t sequence = 0; sequence < count; ++sequence)
    {
        if (interval_us > 0)
        {
            pause_until(started_ns + uint64_t(sequence) * interval_us * 1000);
        }
        std::memcpy(payload.data(), &sequence, sizeof sequence);
        stamp_send_time(payload.data(), monotonic_ns());
        pair.leader().send("Bench_Follower", "flow", payload.data(), payload.size());
    }
    const auto result = pair.result(std::chrono::seconds(120));
    if (!result || result->size() < 6 || (*result)[0] == 0)
    {
        return {std::nullopt, std::nullopt, std::nullopt, std::nullopt, result ? std::optional<double>(0.0) : std::nullopt};
    }
    const auto& r = *result;
    return {(r[2] - double(started_ns)) / 1e6, r[3], r[4], r[5], r[1] / double(count)};
}

struct Case
{
    const char* name;
    const char* description;
    std::size_t payload_size;
    uint64_t count;
    uint64_t interval_us;
    uint32_t segment_size;
};

}  // namespace

void run_repair_cost(BenchSetup& setup, Figures& figures)
{
    const Case cases[] = {
        {"paced", "16 B, one every 100 µs", 16, setup.count(10000, 200), 100, 0},
        {"full_segment", "64 KiB as fast as the writer may, 1 MiB segment", 65536, setup.count(2000, 50), 0,
         1u << 20},
    };
    std::printf("\n== repair: one-way delay and total time of a flow (each sample stamped with its send time)\n");
    std::printf("%-13s %-6s %8s %10s %12s %12s %12s %10s\n", "", "", "messages", "total ms", "delay µs p50",
                "delay µs p99", "delay µs max", "delivered");
    for (const Case& c : cases)
    {
        for (const TransportKind kind : {TransportKind::moxel, TransportKind::raw})
        {
            const Repaired flow = timed_flow(setup, kind, c.payload_size, c.count, c.interval_us, c.segment_size);
            const std::string prefix = std::string("repair.") + c.name + "." + name_of(kind);
            figures.set(prefix + ".total_ms", flow.total_ms);
            figures.set(prefix + ".delay_us.median", flow.delay_us_median);
            figures.set(prefix + ".delay_us.p99", flow.delay_us_p99);
            figures.set(prefix + ".delay_us.max", flow.delay_us_max);
            figures.set(prefix + ".delivered", flow.delivered);
            std::printf("%-13s %-6s %8llu %10.1f %12.1f %12.1f %12.1f %10.4f\n", c.name, name_of(kind),
                        static_cast<unsigned long long>(c.count), flow.total_ms.value_or(NAN),
                        flow.delay_us_median.value_or(NAN), flow.delay_us_p99.value_or(NAN),
                        flow.delay_us_max.value_or(NAN), flow.delivered.value_or(NAN));
        }
        std::printf("  (%s: %s)\n", c.name, c.description);
    }
}

}  // namespace moxel_bench
