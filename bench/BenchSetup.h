#pragma once

#include "BenchTransport.h"
#include "ChildProcess.h"
#include "Figures.h"
#include "Follower.h"
#include "Placement.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace moxel_bench {

/// What every scenario needs: the run's size, where the programs are, and a
/// domain of its own for each leader/follower pair (a pair that just ended
/// must not be matched by the next one).
struct BenchSetup
{
    bool quick = false;
    std::string self_path;
    std::string bin_dir;
    std::string work_dir;  // a temporary folder of this run
    /// The benchmark's domains: 150 up to the last that the secure bus's
    /// governance covers (the tests take 1 to 149), handed out in turn.
    static constexpr uint32_t first_domain = 150;
    static constexpr uint32_t last_domain = 230;
    uint32_t domains_taken = 0;

    uint32_t take_domain() { return domain_at(domains_taken++); }
    /// The domain the next take_domain() gives, and the one the last gave.
    uint32_t next_domain() const { return domain_at(domains_taken); }
    uint32_t last_domain_taken() const { return domain_at(domains_taken - 1); }

private:
    static uint32_t domain_at(uint32_t index) { return first_domain + index % (last_domain - first_domain + 1); }

public:
    /// `full` normally, `quick_count` with --quick.
    uint64_t count(uint64_t full, uint64_t quick_count) const { return quick ? quick_count : full; }
};

/// Round-trip samples per transport, in µs, for the plot.
using LatencySamples = std::map<std::string, std::vector<double>>;

/// The leader's transport and the follower process, connected.
class FollowerPair
{
public:
    /// `segment_size`: see TransportOptions; `follower_log`: the follower
    /// prints its transport's log lines, for wait_for_follower_line.
    /// `launcher`: a program line the follower runs under (valgrind, say),
    /// which gives it longer to get ready. `cpus`: where each end runs (the
    /// leader's threads are those its transport starts).
    FollowerPair(BenchSetup& setup, TransportKind kind, FollowerRole role, uint64_t expect,
                 const std::string& filter, ReceiveFunction on_receive, uint32_t segment_size = 0,
                 bool follower_log = false, const std::vector<std::string>& launcher = {},
                 const PairCpus& cpus = {});

    BenchTransport& leader() { return *leader_; }

    /// Reads the follower's output until a line holds `text`; false on timeout.
    bool wait_for_follower_line(const std::string& text, std::chrono::milliseconds timeout)
    {
        return follower_->wait_for_line_containing(text, timeout);
    }

    /// The numbers of the follower's "result" line; nullopt if none came in time.
    std::optional<std::vector<double>> result(std::chrono::milliseconds timeout);

    /// Waits for the follower to end by itself (after its result); its exit code.
    std::optional<int> wait_for_follower_exit(std::chrono::milliseconds timeout)
    {
        while (follower_->read_line(timeout))
        {
        }
        return follower_->wait_exit(timeout);
    }

private:
    std::unique_ptr<BenchTransport> leader_;
    std::unique_ptr<moxel::harness::ChildProcess> follower_;
};

/// The sorted samples' value at fraction `q` (0..1) of the way.
double quantile(const std::vector<double>& sorted, double q);

/// Sets `prefix`.{median,p90,p99,p999,max} from sorted samples.
void set_distribution(Figures& figures, const std::string& prefix, const std::vector<double>& sorted);

/// a / b, or nullopt when either is unknown or b is 0.
std::optional<double> ratio(std::optional<double> a, std::optional<double> b);

/// Median, minimum and maximum of ratios taken round by round (NaN when none).
struct Spread
{
    double median, min, max;
};

/// Sets `ratio_key` to the median of `ratios` and `spread_key`.{min,max}.
Spread set_ratio_spread(Figures& figures, const std::string& ratio_key, const std::string& spread_key,
                        std::vector<double> ratios);

/// `count` round trips of 4 bytes over one pair of `kind`, after `warm_up`, sorted (µs).
std::vector<double> round_trip_samples(BenchSetup& setup, TransportKind kind, uint64_t warm_up, uint64_t count);

/// Times from exec of vesk_service (with `service_env` added to its
/// environment) until a running peer has its first command, sorted (ms).
std::vector<double> startup_times(BenchSetup& setup, uint64_t starts, const std::vector<std::string>& service_env);

void run_round_trips(BenchSetup& setup, Figures& figures, LatencySamples& samples);
void run_throughput(BenchSetup& setup, Figures& figures);
void run_in_process_flow(BenchSetup& setup, Figures& figures);
void run_segment_costs(BenchSetup& setup, Figures& figures);
void run_companion_cost(BenchSetup& setup, Figures& figures);
void run_repair_cost(BenchSetup& setup, Figures& figures);
void run_filtering(BenchSetup& setup, Figures& figures);
void run_service_reports(BenchSetup& setup, Figures& figures);
void run_startup(BenchSetup& setup, Figures& figures);
void run_memory(BenchSetup& setup, Figures& figures);
void run_secure_costs(BenchSetup& setup, Figures& figures);
void run_take_over_costs(BenchSetup& setup, Figures& figures);
void run_instructions(BenchSetup& setup, Figures& figures);
void plot_latencies(const BenchSetup& setup, const LatencySamples& samples, const std::string& png_path);

}  // namespace moxel_bench
