#include "Ddsperf.h"

#include "CycloneLoopback.h"

#include <regex>
#include <unistd.h>

namespace moxel_bench {
namespace {

const char* const ddsperf_path = "/usr/bin/ddsperf";
const char* const taskset_path = "/usr/bin/taskset";

/// ddsperf's command line, under taskset when it has CPUs of its own.
std::vector<std::string> ddsperf_line(const std::vector<int>& cpus, std::vector<std::string> arguments)
{
    std::vector<std::string> argv;
    if (!cpus.empty())
    {
        argv = {taskset_path, "-c", cpu_list(cpus)};
    }
    argv.push_back(ddsperf_path);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

}  // namespace

bool ddsperf_installed()
{
    return access(ddsperf_path, X_OK) == 0 && access(taskset_path, X_OK) == 0;
}

std::optional<DdsperfRound> ddsperf_round(BenchSetup& setup, const PairCpus& cpus, int seconds)
{
    const std::string domain = std::to_string(setup.take_domain());
    moxel::harness::ChildProcess pong(
        ddsperf_line(cpus.follower, {"-i", domain, "-D", std::to_string(seconds + 10), "pong"}), true,
        {moxel::harness::cyclone_loopback});
    // Size 0 is ddsperf's smallest sample (12 bytes: sequence number, key, empty octets).
    moxel::harness::ChildProcess ping(
        ddsperf_line(cpus.leader, {"-i", domain, "-D", std::to_string(seconds), "ping", "size", "0"}), true,
        {moxel::harness::cyclone_loopback});
    // One line per second: "... size 12 mean 19.8us min 12.7us 50% 18.0us 90% 24.2us 99% 35.4us max 617.5us cnt 25054"
    const std::regex statistics(
        R"(mean ([0-9.]+)us min ([0-9.]+)us 50% ([0-9.]+)us 90% ([0-9.]+)us 99% ([0-9.]+)us max ([0-9.]+)us cnt ([0-9]+))");
    std::optional<DdsperfRound> fullest;
    std::smatch match;
    while (auto line = ping.read_line(std::chrono::seconds(seconds + 30)))
    {
        // The fullest second is the steadiest figure (the first holds the start).
        if (std::regex_search(*line, match, statistics) && (!fullest || std::stod(match[7]) > fullest->count))
        {
            fullest = DdsperfRound{std::stod(match[3]), std::stod(match[4]), std::stod(match[5]), std::stod(match[6]),
                                   std::stod(match[7])};
        }
    }
    ping.wait_exit(std::chrono::seconds(10));
    return fullest;
}

}  // namespace moxel_bench
