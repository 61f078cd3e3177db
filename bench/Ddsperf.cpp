// Cyclone DDS's own ping/pong, where it is installed: what a user would pick
// instead of this bus, measured on the same host in the same run.
#include "BenchSetup.h"
#include "CycloneLoopback.h"

#include <cmath>
#include <cstdio>
#include <regex>
#include <unistd.h>

namespace moxel_bench {
namespace {

const char* const ddsperf_path = "/usr/bin/ddsperf";

}  // namespace

void run_ddsperf(BenchSetup& setup, Figures& figures)
{
    for (const char* name : {"median", "p90", "p99", "p999", "max"})
    {
        figures.set(std::string("rtt_us.ddsperf.") + name, std::nullopt);
    }
    if (access(ddsperf_path, X_OK) != 0)
    {
        std::printf("\n== ddsperf: not installed (Debian's cyclonedds-tools); left out\n");
        return;
    }
    const std::string domain = std::to_string(setup.take_domain());
    const std::string seconds = setup.quick ? "2" : "6";
    moxel::harness::ChildProcess pong({ddsperf_path, "-i", domain, "-D", seconds + "0", "pong"}, true, {moxel::harness::cyclone_loopback});
    // Size 0 is ddsperf's smallest sample (12 bytes: sequence number, key, empty octets).
    moxel::harness::ChildProcess ping({ddsperf_path, "-i", domain, "-D", seconds, "ping", "size", "0"}, true,
                                  {moxel::harness::cyclone_loopback});
    // One line per second: "... size 12 mean 19.8us min 12.7us 50% 18.0us 90% 24.2us 99% 35.4us max 617.5us cnt 25054"
    const std::regex statistics(
        R"(mean ([0-9.]+)us min ([0-9.]+)us 50% ([0-9.]+)us 90% ([0-9.]+)us 99% ([0-9.]+)us max ([0-9.]+)us cnt ([0-9]+))");
    double best_count = 0;
    std::smatch match;
    while (auto line = ping.read_line(std::chrono::seconds(30)))
    {
        // The fullest second is the steadiest figure.
        if (std::regex_search(*line, match, statistics) && std::stod(match[7]) > best_count)
        {
            best_count = std::stod(match[7]);
            figures.set("rtt_us.ddsperf.median", std::stod(match[3]));
            figures.set("rtt_us.ddsperf.p90", std::stod(match[4]));
            figures.set("rtt_us.ddsperf.p99", std::stod(match[5]));
            figures.set("rtt_us.ddsperf.max", std::stod(match[6]));
        }
    }
    ping.wait_exit(std::chrono::seconds(10));
    figures.set("rtt_ratio.moxel_ddsperf.median",
                ratio(figures.get("rtt_us.moxel.median"), figures.get("rtt_us.ddsperf.median")));
    std::printf("\n== ddsperf ping/pong (Cyclone DDS, UDP on loopback, 12-byte sample; no p99.9 reported)\n");
    std::printf("%-8s %10.1f %10.1f %10.1f %10s %10.1f %8.0f (round trips in its fullest second)\n", "ddsperf",
                figures.get("rtt_us.ddsperf.median").value_or(NAN), figures.get("rtt_us.ddsperf.p90").value_or(NAN),
                figures.get("rtt_us.ddsperf.p99").value_or(NAN), "-", figures.get("rtt_us.ddsperf.max").value_or(NAN),
                best_count);
    std::printf("moxel/ddsperf median %.2f\n", figures.get("rtt_ratio.moxel_ddsperf.median").value_or(NAN));
}

}  // namespace moxel_bench
