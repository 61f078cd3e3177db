#include "BenchSetup.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace moxel_bench {
namespace {

using Clock = std::chrono::steady_clock;

/// The leader's side of ping/pong: the sequence number of the last pong.
class PongLatch
{
public:
    void arrived(const BenchMessage& message)
    {
        uint32_t sequence = 0;
        std::memcpy(&sequence, message.data.data(), std::min<std::size_t>(message.data.size(), sizeof sequence));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            last_ = sequence;
            any_ = true;
        }
        changed_.notify_one();
    }

    bool wait_for(uint32_t sequence, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return any_ && last_ == sequence; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    uint32_t last_ = 0;
    bool any_ = false;
};

std::vector<double> round_trips(BenchSetup& setup, TransportKind kind, uint64_t warm_up, uint64_t count)
{
    PongLatch latch;
    FollowerPair pair(setup, kind, FollowerRole::echo, 0, "", [&](BenchMessage& message) { latch.arrived(message); });
    std::vector<double> samples;
    samples.reserve(count);
    for (uint32_t sequence = 0; sequence < warm_up + count; ++sequence)
    {
        const auto sent = Clock::now();
        pair.leader().send("Bench_Follower", "ping", reinterpret_cast<const uint8_t*>(&sequence), sizeof sequence);
        if (!latch.wait_for(sequence, std::chrono::seconds(5)))
        {
            std::fprintf(stderr, "moxel-bench: %s: pong %u did not come within 5 s; round trips stop here\n",
                         name_of(kind), sequence);
            break;
        }
        if (sequence >= warm_up)
        {
            samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
        }
    }
    pair.leader().send("Bench_Follower", "end", nullptr, 0);
    pair.result(std::chrono::seconds(10));
    std::sort(samples.begin(), samples.end());
    return samples;
}

}  // namespace

void run_round_trips(BenchSetup& setup, Figures& figures, LatencySamples& samples)
{
    const uint64_t warm_up = setup.count(1000, 50);
    const uint64_t count = setup.count(20000, 300);
    std::printf("\n== round trip, 4-byte payload, %llu round trips after %llu warm-up (µs)\n",
                static_cast<unsigned long long>(count), static_cast<unsigned long long>(warm_up));
    std::printf("%-8s %10s %10s %10s %10s %10s %8s\n", "", "median", "p90", "p99", "p99.9", "max", "samples");
    for (const TransportKind kind : {TransportKind::moxel, TransportKind::raw, TransportKind::uds})
    {
        const std::string name = name_of(kind);
        auto& sorted = samples[name];
        sorted = round_trips(setup, kind, warm_up, count);
        set_distribution(figures, "rtt_us." + name, sorted);
        std::printf("%-8s %10.1f %10.1f %10.1f %10.1f %10.1f %8zu\n", name.c_str(), quantile(sorted, 0.5),
                    quantile(sorted, 0.9), quantile(sorted, 0.99), quantile(sorted, 0.999),
                    sorted.empty() ? NAN : sorted.back(), sorted.size());
    }
    for (const char* statistic : {"median", "p99"})
    {
        const std::string key = std::string(".") + statistic;
        figures.set(std::string("rtt_ratio.moxel_raw.") + statistic,
                    ratio(figures.get("rtt_us.moxel" + key), figures.get("rtt_us.raw" + key)));
        figures.set(std::string("rtt_ratio.moxel_uds.") + statistic,
                    ratio(figures.get("rtt_us.moxel" + key), figures.get("rtt_us.uds" + key)));
    }
    std::printf("moxel/raw median %.3f, p99 %.3f; moxel/uds median %.2f\n",
                figures.get("rtt_ratio.moxel_raw.median").value_or(NAN),
                figures.get("rtt_ratio.moxel_raw.p99").value_or(NAN),
                figures.get("rtt_ratio.moxel_uds.median").value_or(NAN));
}

}  // namespace moxel_bench
