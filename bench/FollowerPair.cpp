#include "BenchSetup.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace moxel_bench {

FollowerPair::FollowerPair(BenchSetup& setup, TransportKind kind, FollowerRole role, uint64_t expect,
                           const std::string& filter, ReceiveFunction on_receive, uint32_t segment_size,
                           bool follower_log, const std::vector<std::string>& launcher, const PairCpus& cpus)
{
    const uint32_t domain = setup.take_domain();
    int follower_fd = -1;
    TransportOptions options;
    options.kind = kind;
    options.domain = domain;
    options.participant_name = "Bench_Leader";
    options.send_topic = leader_topic;
    options.receive_topic = role == FollowerRole::echo ? follower_topic : "";
    options.segment_size = segment_size;
    if (kind == TransportKind::uds)
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0)
        {
            throw std::runtime_error(std::string("cannot create a socket pair: ") + std::strerror(errno));
        }
        fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        options.socket_fd = fds[0];
        follower_fd = fds[1];
    }
    {
        // The threads the transport starts keep these CPUs.
        const ScopedAffinity leader_cpus(cpus.leader);
        leader_ = make_transport(options, std::move(on_receive));
    }

    std::vector<std::string> argv = launcher;
    const std::vector<std::string> follower_line{setup.self_path, "follow", "--role", name_of(role), "--transport", name_of(kind),
                                  "--domain", std::to_string(domain), "--expect", std::to_string(expect)};
    argv.insert(argv.end(), follower_line.begin(), follower_line.end());
    if (!filter.empty())
    {
        argv.insert(argv.end(), {"--filter", filter});
    }
    if (follower_fd >= 0)
    {
        argv.insert(argv.end(), {"--fd", std::to_string(follower_fd)});
    }
    if (segment_size > 0)
    {
        argv.insert(argv.end(), {"--segment", std::to_string(segment_size)});
    }
    if (follower_log)
    {
        argv.push_back("--log");
    }
    if (!cpus.follower.empty())
    {
        argv.insert(argv.end(), {"--cpus", cpu_list(cpus.follower)});
    }
    follower_ = std::make_unique<moxel::harness::ChildProcess>(argv);
    if (follower_fd >= 0)
    {
        close(follower_fd);
    }
    const auto ready_within = std::chrono::seconds(launcher.empty() ? 15 : 120);
    if (!follower_->wait_for_line_containing("ready", ready_within))
    {
        throw std::runtime_error(std::string("the ") + name_of(kind) + " follower did not get ready within " +
                                 std::to_string(ready_within.count()) + " s");
    }
    if (!leader_->wait_for_peer(std::chrono::seconds(10)))
    {
        throw std::runtime_error(std::string("the ") + name_of(kind) + " follower's reader did not match within 10 s");
    }
}

std::optional<std::vector<double>> FollowerPair::result(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (auto line = follower_->read_line(
               std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())))
    {
        if (line->rfind("result ", 0) == 0)
        {
            std::istringstream in(line->substr(7));
            std::vector<double> numbers;
            double number = 0;
            while (in >> number)
            {
                numbers.push_back(number);
            }
            return numbers;
        }
    }
    return std::nullopt;
}

double quantile(const std::vector<double>& sorted, double q)
{
    if (sorted.empty())
    {
        return NAN;
    }
    const auto index = static_cast<std::size_t>(std::llround(q * double(sorted.size() - 1)));
    return sorted[std::min(index, sorted.size() - 1)];
}

void set_distribution(Figures& figures, const std::string& prefix, const std::vector<double>& sorted)
{
    if (sorted.empty())
    {
        for (const char* name : {"median", "p90", "p99", "p999", "max"})
        {
            figures.set(prefix + "." + name, std::nullopt);
        }
        return;
    }
    figures.set(prefix + ".median", quantile(sorted, 0.5));
    figures.set(prefix + ".p90", quantile(sorted, 0.9));
    figures.set(prefix + ".p99", quantile(sorted, 0.99));
    figures.set(prefix + ".p999", quantile(sorted, 0.999));
    figures.set(prefix + ".max", sorted.back());
}

Spread set_ratio_spread(Figures& figures, const std::string& ratio_key, const std::string& spread_key,
                        std::vector<double> ratios)
{
    std::sort(ratios.begin(), ratios.end());
    const Spread spread{quantile(ratios, 0.5), ratios.empty() ? NAN : ratios.front(),
                        ratios.empty() ? NAN : ratios.back()};
    auto known = [](double value) { return std::isnan(value) ? std::nullopt : std::optional<double>(value); };
    figures.set(ratio_key, known(spread.median));
    figures.set(spread_key + ".min", known(spread.min));
    figures.set(spread_key + ".max", known(spread.max));
    return spread;
}

std::optional<double> ratio(std::optional<double> a, std::optional<double> b)
{
    if (!a || !b || *b == 0)
    {
        return std::nullopt;
    }
    return *a / *b;
}

}  // namespace moxel_bench
