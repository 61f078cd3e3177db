#include "BenchSetup.h"
#include "Ddsperf.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>

namespace moxel_bench {
namespace {

using Clock = std::chrono::steady_clock;

/// The leader's side of ping/pong as a waiting caller sees it: the sequence
/// number of the last pong, for a thread that sends and then waits.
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

/// One leader/follower pair doing ping/pong from a thread that sends and
/// waits for each pong: what a service that asks and waits for the answer
/// sees (the Python scenario compares its client with this).
class WaitingPingPong
{
public:
    WaitingPingPong(BenchSetup& setup, TransportKind kind)
        : kind_(kind)
        , pair_(setup, kind, FollowerRole::echo, 0, "", [this](const BenchMessage& message) { latch_.arrived(message); })
    {
    }

    ~WaitingPingPong()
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

/// One leader/follower pair doing ping/pong as ddsperf does: the pong's
/// callback takes the time and sends the next ping, so that no wake-up of
/// the benchmark's own lies inside a round trip. The caller only waits for
/// a run of them to end.
class CallbackPingPong
{
public:
    CallbackPingPong(BenchSetup& setup, TransportKind kind, const PairCpus& cpus)
        : kind_(kind)
        , pair_(setup, kind, FollowerRole::echo, 0, "", [this](const BenchMessage& message) { on_pong(message); }, 0,
                false, {}, cpus)
    {
    }

    ~CallbackPingPong()
    {
        pair_.leader().send("Bench_Follower", "end", nullptr, 0);
        pair_.result(std::chrono::seconds(10));
    }

    /// `count` round trips; each one's time in µs goes to `samples` if given.
    /// False when a pong did not come within 5 s.
    bool run(uint64_t count, std::vector<double>* samples)
    {
        if (count == 0)
        {
            return true;
        }
        uint32_t first = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            left_ = count;
            samples_ = samples;
            first = ++sequence_;
            sent_ = Clock::now();
        }
        send_ping(first);
        std::unique_lock<std::mutex> lock(mutex_);
        // Bounded by progress: a run that moves goes on, one that stalls ends.
        for (uint64_t seen = left_; left_ > 0;)
        {
            if (!done_.wait_for(lock, std::chrono::seconds(5), [&] { return left_ == 0 || left_ != seen; }))
            {
                std::fprintf(stderr, "moxel-bench: %s: pong %u did not come within 5 s; round trips stop here\n",
                             name_of(kind_), sequence_);
                left_ = 0;
                return false;
            }
            seen = left_;
        }
        return true;
    }

private:
    void on_pong(const BenchMessage& message)
    {
        const auto arrived = Clock::now();
        uint32_t next = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (left_ == 0 || sequence_of(message) != sequence_)
            {
                return;
            }
            if (samples_ != nullptr)
            {
                samples_->push_back(std::chrono::duration<double, std::micro>(arrived - sent_).count());
            }
            if (--left_ == 0)
            {
                done_.notify_one();
                return;
            }
            // Woken only every 1,000 round trips, for the progress check.
            if (left_ % 1000 == 0)
            {
                done_.notify_one();
            }
            next = ++sequence_;
            sent_ = Clock::now();
        }
        send_ping(next);
    }

    void send_ping(uint32_t sequence)
    {
        pair_.leader().send("Bench_Follower", "ping", reinterpret_cast<const uint8_t*>(&sequence), sizeof sequence);
    }

    TransportKind kind_;
    std::mutex mutex_;
    std::condition_variable done_;
    uint64_t left_ = 0;
    std::vector<double>* samples_ = nullptr;
    uint32_t sequence_ = 0;
    Clock::time_point sent_;
    // Last: its callback uses the members above.
    FollowerPair pair_;
};

/// A ratio of two transports' round trips, taken round by round.
struct RatioPair
{
    const char* key;  // rtt_ratio.<key>.<placement>
    std::string of, to;
};

std::string placement_title(const PairCpus& cpus)
{
    switch (cpus.placement)
    {
    case Placement::free:
        return "free placement (the scheduler's choice)";
    case Placement::pinned:
        return "pinned pair (leader on CPU " + cpu_list(cpus.leader) + ", follower on CPU " +
               cpu_list(cpus.follower) + ")";
    case Placement::one_cpu:
        return "one CPU (both on CPU " + cpu_list(cpus.leader) + ")";
    }
    return "?";
}

void print_row(const std::string& name, const std::vector<double>& sorted)
{
    std::printf("%-13s %9.1f %9.1f %9.1f %9.1f %9.1f %8zu\n", name.c_str(), quantile(sorted, 0.5),
                quantile(sorted, 0.9), quantile(sorted, 0.99), quantile(sorted, 0.999),
                sorted.empty() ? NAN : sorted.back(), sorted.size());
}

/// The round trips of one placement: every transport's pair at once, taking
/// turns in blocks, and a ddsperf run after each round.
void measure_placement(BenchSetup& setup, Figures& figures, LatencySamples& samples, const PairCpus& cpus,
                       uint64_t warm_up, uint64_t count, int rounds, int ddsperf_seconds)
{
    const std::string placement = name_of(cpus.placement);
    std::printf("\n-- %s\n", placement_title(cpus).c_str());
    std::printf("%-13s %9s %9s %9s %9s %9s %8s\n", "", "median", "p90", "p99", "p99.9", "max", "samples");
    const TransportKind kinds[] = {TransportKind::moxel, TransportKind::latency_mode, TransportKind::raw,
                                   TransportKind::uds};
    std::vector<std::unique_ptr<CallbackPingPong>> pairs;
    for (const TransportKind kind : kinds)
    {
        pairs.push_back(std::make_unique<CallbackPingPong>(setup, kind, cpus));
        pairs.back()->run(warm_up, nullptr);
    }
    // Turns within a round, so that a slow moment falls on every transport alike.
    const int turns = 4;
    const uint64_t block = std::max<uint64_t>(1, count / uint64_t(rounds * turns));
    std::vector<bool> healthy(pairs.size(), true);
    std::map<std::string, std::vector<double>> all;
    // Per round: each transport's median, and ddsperf's.
    std::vector<std::map<std::string, double>> round_medians(static_cast<std::size_t>(rounds));
    std::vector<DdsperfRound> ddsperf_rounds;
    for (int round = 0; round < rounds; ++round)
    {
        std::map<std::string, std::vector<double>> in_round;
        for (int turn = 0; turn < turns; ++turn)
        {
            for (std::size_t i = 0; i < pairs.size(); ++i)
            {
                auto& kept = in_round[name_of(kinds[i])];
                if (healthy[i])
                {
                    healthy[i] = pairs[i]->run(block, &kept);
                }
            }
        }
        for (auto& [name, block_samples] : in_round)
        {
            std::sort(block_samples.begin(), block_samples.end());
            round_medians[std::size_t(round)][name] = quantile(block_samples, 0.5);
            all[name].insert(all[name].end(), block_samples.begin(), block_samples.end());
        }
        if (ddsperf_seconds > 0)
        {
            if (auto ddsperf = ddsperf_round(setup, cpus, ddsperf_seconds))
            {
                ddsperf_rounds.push_back(*ddsperf);
                round_medians[std::size_t(round)]["ddsperf"] = ddsperf->median;
            }
        }
    }
    pairs.clear();
    for (const TransportKind kind : kinds)
    {
        const std::string name = name_of(kind);
        auto& sorted = all[name];
        std::sort(sorted.begin(), sorted.end());
        set_distribution(figures, "rtt_us." + placement + "." + name, sorted);
        print_row(name, sorted);
        if (cpus.placement == Placement::free)
        {
            samples[name] = sorted;
        }
    }
    // ddsperf reports per second: the median of its rounds' figures.
    const auto ddsperf_median_of = [&](double DdsperfRound::*field) -> std::optional<double> {
        std::vector<double> values;
        for (const auto& round : ddsperf_rounds)
        {
            values.push_back(round.*field);
        }
        std::sort(values.begin(), values.end());
        return values.empty() ? std::nullopt : std::optional<double>(quantile(values, 0.5));
    };
    figures.set("rtt_us." + placement + ".ddsperf.median", ddsperf_median_of(&DdsperfRound::median));
    figures.set("rtt_us." + placement + ".ddsperf.p90", ddsperf_median_of(&DdsperfRound::p90));
    figures.set("rtt_us." + placement + ".ddsperf.p99", ddsperf_median_of(&DdsperfRound::p99));
    figures.set("rtt_us." + placement + ".ddsperf.max", ddsperf_median_of(&DdsperfRound::max));
    if (ddsperf_rounds.empty())
    {
        std::printf("%-13s %9s (not installed: Debian's cyclonedds-tools)\n", "ddsperf", "-");
    }
    else
    {
        std::printf("%-13s %9.1f %9.1f %9.1f %9s %9.1f %8s (median of %zu rounds' fullest second)\n", "ddsperf",
                    figures.get("rtt_us." + placement + ".ddsperf.median").value_or(NAN),
                    figures.get("rtt_us." + placement + ".ddsperf.p90").value_or(NAN),
                    figures.get("rtt_us." + placement + ".ddsperf.p99").value_or(NAN), "-",
                    figures.get("rtt_us." + placement + ".ddsperf.max").value_or(NAN), "-", ddsperf_rounds.size());
    }

    const RatioPair ratios[] = {
        {"moxel_raw", "moxel", "raw"},
        {"moxel_uds", "moxel", "uds"},
        {"moxel_ddsperf", "moxel", "ddsperf"},
        {"latency_mode_ddsperf", "latency_mode", "ddsperf"},
        {"latency_mode_raw", "latency_mode", "raw"},
        {"raw_ddsperf", "raw", "ddsperf"},
    };
    for (const RatioPair& pair : ratios)
    {
        std::vector<double> per_round;
        for (const auto& medians : round_medians)
        {
            const auto of = medians.find(pair.of);
            const auto to = medians.find(pair.to);
            if (of != medians.end() && to != medians.end() && !std::isnan(of->second) && !std::isnan(to->second) &&
                to->second > 0)
            {
                per_round.push_back(of->second / to->second);
            }
        }
        const Spread spread = set_ratio_spread(figures, std::string("rtt_ratio.") + pair.key + "." + placement,
                                               std::string("rtt_ratio_spread.") + pair.key + "." + placement,
                                               per_round);
        std::printf("%s/%s median of %zu round ratios %.3f (min %.3f, max %.3f)\n", pair.of.c_str(), pair.to.c_str(),
                    per_round.size(), spread.median, spread.min, spread.max);
    }
    figures.set("rtt_p99_ratio.moxel_raw." + placement,
                ratio(figures.get("rtt_us." + placement + ".moxel.p99"), figures.get("rtt_us." + placement + ".raw.p99")));
}

}  // namespace

std::vector<double> round_trip_samples(BenchSetup& setup, TransportKind kind, uint64_t warm_up, uint64_t count)
{
    WaitingPingPong pair(setup, kind);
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
    const int rounds = setup.quick ? 1 : 5;
    const int ddsperf_seconds = ddsperf_installed() ? (setup.quick ? 1 : 2) : 0;
    const HostLoad load = measure_host_load();
    figures.set("rtt_host.busy_share", load.busy_share);
    figures.set("rtt_host.load_average", load.load_average);
    std::printf("\n== round trip, 4-byte payload, each ping sent from the pong's callback as ddsperf does: %llu round "
                "trips per transport after %llu warm-up, in %d rounds of turns, ddsperf for %d s after each round (µs); "
                "host %.0f %% busy, load average %.1f\n",
                static_cast<unsigned long long>(count), static_cast<unsigned long long>(warm_up), rounds,
                ddsperf_seconds, load.busy_share * 100, load.load_average);
    for (const PairCpus& cpus : choose_placements())
    {
        measure_placement(setup, figures, samples, cpus, warm_up, count, rounds, ddsperf_seconds);
    }
}

}  // namespace moxel_bench
