// The bus of a LAN at scale: namespace hosts on one bridge, `moxel echo`
// members and three periodic senders (vesk_service and two `moxel send`s),
// each on a host of its own, as tests/network/scale_test.cpp runs it, with multicast discovery, secure and
// not, and through a redundant pair of discovery servers. Figures per mode and
// size: the time from the first start until every sender's writer and every
// member's reader matched each other (the full match) and the CPU the members
// had used by then; once idle, over 10 s, the members' CPU together, what a
// member's host sends on its link, and a member's memory. Beside
// them, multicast against the servers in the same run.
#include "Scale.h"
#include "BridgedHostsBus.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace moxel_bench {
namespace {

using moxel::harness::BridgedHostsBus;
using moxel::harness::HostsDiscovery;

constexpr auto idle_window = std::chrono::seconds(10);
// After the full match, for the members to find the rest of the bus first
// (at 250 hosts the members' mesh takes seconds longer than the senders').
std::chrono::seconds settling(std::size_t hosts)
{
    return std::chrono::seconds(5 + hosts / 10);
}

struct ScaleMode
{
    const char* key;
    const char* label;
    HostsDiscovery discovery;
    bool secure;
    std::chrono::milliseconds start_interval;
};

// Secure members start 100 ms apart: started together, Fast DDS 2.9.1 can
// leave a pair unauthenticated for good (docs/across-hosts.md).
const std::vector<ScaleMode> modes{
    {"simple", "multicast", HostsDiscovery::multicast, false, std::chrono::milliseconds(0)},
    {"secure", "multicast, secure", HostsDiscovery::multicast, true, std::chrono::milliseconds(100)},
    {"server", "servers", HostsDiscovery::servers, false, std::chrono::milliseconds(0)},
};

// A secure participant of Fast DDS 2.9.1 keeps the last handshake message it
// sent to each member it authenticated in a history of 100: a bus of more
// members does not fully authenticate (docs/across-hosts.md).
constexpr std::size_t most_secure_participants = 100;

struct ScaleRun
{
    std::optional<double> full_match_ms;
    std::optional<double> start_cpu_s;
    std::optional<double> start_kernel_cpu_s;
    std::optional<moxel::harness::IdleCosts> idle;
    double leases_expired = 0;  // members given up on and found again: a bus too slow for its lease
};

ScaleRun run_bus(const BenchSetup& setup, const ScaleOptions& options, const ScaleMode& mode, std::size_t hosts)
{
    moxel::harness::HostsBusOptions bus_options;
    bus_options.members = hosts;
    bus_options.discovery = mode.discovery;
    bus_options.secure = mode.secure;
    bus_options.bin_dir = setup.bin_dir;
    bus_options.config_dir = std::string(MOXEL_SOURCE_DIR) + "/config";
    bus_options.multicast_profile = options.multicast_profile;
    bus_options.start_interval = mode.start_interval;
    BridgedHostsBus bus(bus_options);
    if (!bus.failure().empty())
    {
        throw std::runtime_error(bus.failure());
    }
    bus.start();
    ScaleRun run;
    if (!bus.wait_for_full_match(std::chrono::seconds(60 + hosts / 2)))
    {
        run.leases_expired = static_cast<double>(bus.lines_containing("lost (lease expired)"));
        const auto pairs = bus.unmatched_pairs(3);
        std::printf("  (%s, %zu hosts: no full match; among those not matched: %s)\n", mode.label, hosts,
                    pairs.empty() ? "?" : pairs.front().c_str());
        return run;
    }
    run.full_match_ms = static_cast<double>(bus.full_match_time()->count());
    run.start_cpu_s = bus.member_usage_at_full_match()->cpu_seconds;
    run.start_kernel_cpu_s = bus.member_usage_at_full_match()->system_seconds;
    bus.read_output_for(settling(hosts));
    run.idle = bus.measure_idle(idle_window);
    run.leases_expired = static_cast<double>(bus.lines_containing("lost (lease expired)"));
    return run;
}

void plot_scale(const BenchSetup& setup, const Figures& figures, const std::vector<std::size_t>& sizes,
                const std::string& png_path)
{
    const char* const gnuplot = "/usr/bin/gnuplot";
    if (png_path.empty() || access(gnuplot, X_OK) != 0)
    {
        return;
    }
    const std::string folder = setup.work_dir + "/";
    std::ofstream data(folder + "scale.dat");
    for (const std::size_t hosts : sizes)
    {
        data << hosts;
        for (const auto& mode : modes)
        {
            const std::string key = std::string("scale.") + mode.key + "." + std::to_string(hosts) + ".";
            data << " " << figures.get(key + "full_match_ms").value_or(NAN) << " "
                 << figures.get(key + "idle_cores").value_or(NAN);
        }
        data << "\n";
    }
    data.close();
    std::ofstream script(folder + "scale.gp");
    script << "set terminal png size 1000,900\nset output '" << folder << "scale.png'\n"
           << "set multiplot layout 2,1\nset grid\nset key top left\nset xlabel 'hosts (a member each)'\n"
           << "set title 'Full match: every sender and member matched each other'\nset ylabel 'ms'\nplot";
    for (std::size_t m = 0; m < modes.size(); ++m)
    {
        script << (m == 0 ? " '" + folder + "scale.dat'" : ", ''") << " using 1:" << 2 + 2 * m
               << " with linespoints title '" << modes[m].label << "'";
    }
    script << "\nset title 'The idle members together'\nset ylabel 'cores'\nplot";
    for (std::size_t m = 0; m < modes.size(); ++m)
    {
        script << (m == 0 ? " '" + folder + "scale.dat'" : ", ''") << " using 1:" << 3 + 2 * m
               << " with linespoints title '" << modes[m].label << "'";
    }
    script << "\nunset multiplot\n";
    script.close();
    moxel::harness::ChildProcess plot({gnuplot, folder + "scale.gp"});
    std::error_code error;
    if (plot.wait_exit(std::chrono::seconds(30)) != 0 ||
        !std::filesystem::copy_file(folder + "scale.png", png_path, std::filesystem::copy_options::overwrite_existing,
                                    error))
    {
        std::printf("\nno scale plot: gnuplot failed or %s could not be written\n", png_path.c_str());
        return;
    }
    std::printf("\nscale plot: %s\n", png_path.c_str());
}

}  // namespace

std::vector<std::size_t> scale_sizes(const BenchSetup& setup, const ScaleOptions& options)
{
    if (!options.members.empty())
    {
        return options.members;
    }
    return setup.quick ? std::vector<std::size_t>{10} : std::vector<std::size_t>{50, 100};
}

std::chrono::seconds scale_bound(const std::vector<std::size_t>& sizes)
{
    // Each run: making the hosts, the bound of its full match, the idle
    // window and the ending, for each mode.
    std::chrono::seconds bound(0);
    for (const std::size_t hosts : sizes)
    {
        bound += static_cast<std::chrono::seconds::rep>(modes.size()) *
                 (std::chrono::seconds(60 + hosts / 2 + 60) + settling(hosts));
    }
    return bound;
}

void run_scale(BenchSetup& setup, Figures& figures, const ScaleOptions& options)
{
    if (const std::string reason = moxel::harness::namespace_hosts_unavailable(); !reason.empty())
    {
        throw std::runtime_error(reason + " (the scale scenario makes network namespaces)");
    }
    const auto sizes = scale_sizes(setup, options);
    const std::string profile =
        options.multicast_profile.empty() ? "config/multi-host-profile.xml" : options.multicast_profile;
    std::printf("\n== the bus at scale: namespace hosts on one bridge, a moxel echo member on each and three "
                "periodic senders on theirs; full match: every sender and member matched each other; idle: over %lld s, 5 s + 1 s per "
                "10 members after it; multicast profile %s\n",
                static_cast<long long>(idle_window.count()), profile.c_str());
    std::printf("%-18s %7s %16s %14s %12s %20s %18s %10s %15s\n", "mode", "members", "full match (ms)",
                "start CPU (s)", "idle cores", "packets/host (10 s)", "bytes/host (10 s)", "RSS (MiB)",
                "leases expired");
    for (const std::size_t hosts : sizes)
    {
        for (const auto& mode : modes)
        {
            if (mode.secure && hosts + BridgedHostsBus::sender_count > most_secure_participants)
            {
                std::printf("%-18s %7zu  (beyond the %zu participants a secure one authenticates)\n", mode.label,
                            hosts, most_secure_participants);
                continue;
            }
            const ScaleRun run = run_bus(setup, options, mode, hosts);
            const std::string key = std::string("scale.") + mode.key + "." + std::to_string(hosts) + ".";
            figures.set(key + "full_match_ms", run.full_match_ms);
            figures.set(key + "start_cpu_s", run.start_cpu_s);
            figures.set(key + "start_kernel_cpu_s", run.start_kernel_cpu_s);
            const auto idle = [&](double moxel::harness::IdleCosts::*field) -> std::optional<double> {
                return run.idle ? std::optional<double>((*run.idle).*field) : std::nullopt;
            };
            figures.set(key + "idle_cores", idle(&moxel::harness::IdleCosts::member_cores));
            figures.set(key + "packets_per_host", idle(&moxel::harness::IdleCosts::packets_per_host));
            figures.set(key + "bytes_per_host", idle(&moxel::harness::IdleCosts::bytes_per_host));
            figures.set(key + "rss_mib", idle(&moxel::harness::IdleCosts::rss_mib_mean));
            figures.set(key + "leases_expired", run.leases_expired);
            std::printf("%-18s %7zu %16.0f %14.1f %12.2f %20.0f %18.0f %10.1f %15.0f\n", mode.label, hosts,
                        run.full_match_ms.value_or(NAN), run.start_cpu_s.value_or(NAN),
                        idle(&moxel::harness::IdleCosts::member_cores).value_or(NAN),
                        idle(&moxel::harness::IdleCosts::packets_per_host).value_or(NAN),
                        idle(&moxel::harness::IdleCosts::bytes_per_host).value_or(NAN),
                        idle(&moxel::harness::IdleCosts::rss_mib_mean).value_or(NAN), run.leases_expired);
            std::fflush(stdout);
        }
        const std::string simple = "scale.simple." + std::to_string(hosts) + ".";
        const std::string server = "scale.server." + std::to_string(hosts) + ".";
        const std::string ratio = "scale_ratio.simple_server." + std::to_string(hosts) + ".";
        for (const char* figure : {"full_match_ms", "idle_cores"})
        {
            figures.set(ratio + figure, moxel_bench::ratio(figures.get(simple + figure), figures.get(server + figure)));
        }
        std::printf("%-18s %7zu %16.2f %14s %12.2f   (multicast / servers, this run)\n", "ratio", hosts,
                    figures.get(ratio + "full_match_ms").value_or(NAN), "",
                    figures.get(ratio + "idle_cores").value_or(NAN));
    }
    std::printf("(every participant on a host of its own; the servers on the first two senders' hosts; the links "
                "measured are the members')\n");
    plot_scale(setup, figures, sizes, options.plot_path);
}

}  // namespace moxel_bench
