#include "BenchSetup.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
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
        {
            std::lock_guard<std::mutex> lock(mutex_);
            last_ = sequence_of(message);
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

/// One leader/follower pair doing ping/pong.
class PingPong
{
public:
    PingPong(BenchSetup& setup, TransportKind kind)
        : kind_(kind)
        , pair_(setup, kind, FollowerRole::echo, 0, "", [this](const BenchMessage& message) { latch_.arrived(message); })
    {
    }

    ~PingPong()
    {
        pair_.leader().send("Bench_Follower", "end", nullptr, 0);
        pair_.result(std::chrono::seconds(10));
    }

    /// `count` round trips; each one's time in µs goes to `samples` if given.
    bool run(uint64_t count, std::vector<double>* samples)
    {
        for (uint64_t i = 0; i < count; ++i, ++sequence_)
        {
            const auto sent = Clock::now();
            pair_.leader().send("Bench_Follower", "ping", reinterpret_cast<const uint8_t*>(&sequence_),
                                sizeof sequence_);
            if (!latch_.wait_for(sequence_, std::chrono::seconds(5)))
            {
                std::fprintf(stderr, "moxel-bench: %s: pong %u did not come within 5 s; round trips stop here\n",
                             name_of(kind_), sequence_);
                return false;
            }
            if (samples != nullptr)
            {
                samples->push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
            }
        }
        return true;
    }

private:
    TransportKind kind_;
    PongLatch latch_;
    FollowerPair pair_;
    uint32_t sequence_ = 0;
};

}  // namespace

std::vector<double> round_trip_samples(BenchSetup& setup, TransportKind kind, uint64_t warm_up, uint64_t count)
{
    PingPong pair(setup, kind);
    std::vector<double> samples;
    if (pair.run(warm_up, nullptr))
    {
        pair.run(count, &samples);
    }
    std::sort(samples.begin(), samples.end());
    return samples;
}

void run_round_trips(BenchSetup& setup, Figures& figures, LatencySamples& samples)
{
    const uint64_t warm_up = setup.count(1000, 50);
    const uint64_t count = setup.count(20000, 300);
    std::printf("\n== round trip, 4-byte payload, %llu round trips after %llu warm-up (µs)\n",
                static_cast<unsigned long long>(count), static_cast<unsigned long long>(warm_up));
    std::printf("%-8s %10s %10s %10s %10s %10s %8s\n", "", "median", "p90", "p99", "p99.9", "max", "samples");
    // All pairs run at once and take turns in blocks, so that the machine's
    // slower and faster moments fall on every transport alike.
    const TransportKind kinds[] = {TransportKind::moxel, TransportKind::raw, TransportKind::uds};
    std::vector<std::unique_ptr<PingPong>> pairs;
    for (const TransportKind kind : kinds)
    {
        pairs.push_back(std::make_unique<PingPong>(setup, kind));
        pairs.back()->run(warm_up, nullptr);
    }
    const uint64_t block = std::max<uint64_t>(1, count / 20);
    std::vector<bool> healthy(pairs.size(), true);
    // Moxel's block median over raw's, block by block: one ratio per turn.
    std::vector<double> block_ratios;
    for (uint64_t done = 0; done < count; done += block)
    {
        std::vector<double> block_medians(pairs.size(), NAN);
        for (std::size_t i = 0; i < pairs.size(); ++i)
        {
            std::vector<double> block_samples;
            if (healthy[i])
            {
                healthy[i] = pairs[i]->run(std::min(block, count - done), &block_samples);
            }
            auto& all = samples[name_of(kinds[i])];
            all.insert(all.end(), block_samples.begin(), block_samples.end());
            std::sort(block_samples.begin(), block_samples.end());
            block_medians[i] = quantile(block_samples, 0.5);
        }
        if (!std::isnan(block_medians[0]) && !std::isnan(block_medians[1]) && block_medians[1] > 0)
        {
            block_ratios.push_back(block_medians[0] / block_medians[1]);
        }
    }
    pairs.clear();
    for (const TransportKind kind : kinds)
    {
        const std::string name = name_of(kind);
        auto& sorted = samples[name];
        std::sort(sorted.begin(), sorted.end());
        set_distribution(figures, "rtt_us." + name, sorted);
        std::printf("%-8s %10.1f %10.1f %10.1f %10.1f %10.1f %8zu\n", name.c_str(), quantile(sorted, 0.5),
                    quantile(sorted, 0.9), quantile(sorted, 0.99), quantile(sorted, 0.999),
                    sorted.empty() ? NAN : sorted.back(), sorted.size());
    }
    const Spread spread =
        set_ratio_spread(figures, "rtt_ratio.moxel_raw.median", "rtt_ratio_spread.moxel_raw.median", block_ratios);
    figures.set("rtt_ratio.moxel_raw.p99", ratio(figures.get("rtt_us.moxel.p99"), figures.get("rtt_us.raw.p99")));
    for (const char* statistic : {"median", "p99"})
    {
        const std::string key = std::string(".") + statistic;
        figures.set(std::string("rtt_ratio.moxel_uds.") + statistic,
                    ratio(figures.get("rtt_us.moxel" + key), figures.get("rtt_us.uds" + key)));
    }
    std::printf("moxel/raw median of %zu block ratios %.3f (min %.3f, max %.3f), p99 %.3f; moxel/uds median %.2f\n",
                block_ratios.size(), spread.median, spread.min, spread.max,
                figures.get("rtt_ratio.moxel_raw.p99").value_or(NAN),
                figures.get("rtt_ratio.moxel_uds.median").value_or(NAN));
}

}  // namespace moxel_bench
