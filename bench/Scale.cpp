// Discovery at scale: 10, 25 and 50 namespace hosts on one bridge, two
// members on each, no data. Simple discovery (multicast): every member has a
// writer and a reader on "Command", and the figure is the time from the first
// member's start until every writer has matched every other member's reader
// (the full mesh). Discovery servers (a redundant pair on hosts 0 and 1): the
// first member is the service, with a writer and a reader, the others have a
// reader each, and the figure is the time until the service's writer has
// matched every other member's reader. Beside them: what each host sent on
// its link in the first 10 s, all of it discovery.
#include "Scale.h"
#include "BridgedHosts.h"

#include "moxel/Moxel.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace moxel_bench {
namespace {

using moxel::harness::BridgedHosts;
using moxel::harness::ChildProcess;
using Clock = std::chrono::steady_clock;

constexpr std::size_t members_per_host = 2;
constexpr auto counted_for = std::chrono::seconds(10);
constexpr auto match_limit = std::chrono::seconds(60);

struct ScaleRun
{
    std::optional<double> full_match_ms;
    std::optional<double> packets_per_host;
    std::optional<double> bytes_per_host;
};

long long steady_ns(Clock::time_point when)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
}

ScaleRun run_hosts(const BenchSetup& setup, std::size_t host_count, bool servers)
{
    ScaleRun run;
    BridgedHosts hosts(host_count);
    if (!hosts.failure().empty())
    {
        throw std::runtime_error(hosts.failure());
    }
    std::string profile = std::string(MOXEL_SOURCE_DIR) + "/config/multi-host-profile.xml";
    std::vector<std::unique_ptr<ChildProcess>> server_processes;
    if (servers)
    {
        profile = setup.work_dir + "/discovery-server-client-profile.xml";
        if (!BridgedHosts::write_profile_for_servers_on_hosts_0_and_1(
                std::string(MOXEL_SOURCE_DIR) + "/config/discovery-server-client-profile.xml", profile))
        {
            throw std::runtime_error("cannot write the discovery-server client profile to " + profile);
        }
        for (std::size_t id = 0; id < 2; ++id)
        {
            server_processes.push_back(std::make_unique<ChildProcess>(
                hosts.host(id).command({"/usr/bin/fast-discovery-server", "-i", std::to_string(id), "-l",
                                        BridgedHosts::address(id), "-p", "11811"}),
                true));
            if (!server_processes.back()->wait_for_line_containing("Server is running", std::chrono::seconds(10)))
            {
                throw std::runtime_error("fast-discovery-server " + std::to_string(id) + " did not start");
            }
        }
    }

    std::vector<BridgedHosts::Sent> before(host_count);
    for (std::size_t i = 0; i < host_count; ++i)
    {
        before[i] = hosts.sent(i).value_or(BridgedHosts::Sent{});
    }
    const std::size_t member_count = host_count * members_per_host;
    const auto start = Clock::now();
    std::vector<std::unique_ptr<ChildProcess>> members;
    for (std::size_t i = 0; i < member_count; ++i)
    {
        // A member that expects no match has a reader only.
        const std::size_t expect = !servers || i == 0 ? member_count - 1 : 0;
        members.push_back(std::make_unique<ChildProcess>(
            hosts.host(i / members_per_host)
                .command({setup.self_path, "scale-member", "--expect", std::to_string(expect)}),
            true, std::vector<std::string>{"FASTRTPS_DEFAULT_PROFILES_FILE=" + profile}));
    }
    // Those whose writers' matches make the figure.
    const std::size_t waited = servers ? 1 : member_count;
    long long last_match_ns = 0;
    bool all_matched = true;
    for (std::size_t i = 0; i < waited; ++i)
    {
        ChildProcess* member = members[i].get();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + match_limit - Clock::now());
        std::optional<std::string> line;
        while ((line = member->read_line(std::max(left, std::chrono::milliseconds(1)))) &&
               line->rfind("matched ", 0) != 0)
        {
        }
        if (!line)
        {
            all_matched = false;
            break;
        }
        last_match_ns = std::max(last_match_ns, std::stoll(line->substr(8)));
    }
    if (all_matched)
    {
        run.full_match_ms = double(last_match_ns - steady_ns(start)) / 1e6;
    }
    std::this_thread::sleep_until(start + counted_for);
    uint64_t packets = 0, bytes = 0;
    for (std::size_t i = 0; i < host_count; ++i)
    {
        const auto after = hosts.sent(i).value_or(before[i]);
        packets += after.packets - before[i].packets;
        bytes += after.bytes - before[i].bytes;
    }
    run.packets_per_host = double(packets) / double(host_count);
    run.bytes_per_host = double(bytes) / double(host_count);
    // All at once: one by one, each would wait for its participant's shutdown.
    for (auto& member : members)
    {
        member->send_signal(SIGTERM);
    }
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
        for (const char* mode : {"simple", "server"})
        {
            const std::string key = std::string("scale.") + mode + "." + std::to_string(hosts) + ".";
            data << " " << figures.get(key + "full_match_ms").value_or(NAN) << " "
                 << figures.get(key + "discovery_packets_per_host").value_or(NAN);
        }
        data << "\n";
    }
    data.close();
    std::ofstream script(folder + "scale.gp");
    script << "set terminal png size 1000,900\nset output '" << folder << "scale.png'\n"
           << "set multiplot layout 2,1\nset grid\nset key top left\nset xlabel 'hosts (2 members each)'\n"
           << "set title 'Full match: simple, the full mesh; servers, the endpoints of the service'\nset ylabel 'ms'\n"
           << "plot '" << folder << "scale.dat' using 1:2 with linespoints title 'multicast discovery', '' using 1:4 "
           << "with linespoints title 'discovery servers'\n"
           << "set title 'Discovery packets sent per host in the first 10 s'\nset ylabel 'packets'\nset logscale y\n"
           << "plot '" << folder << "scale.dat' using 1:3 with linespoints title 'multicast discovery', '' using 1:5 "
           << "with linespoints title 'discovery servers'\nunset multiplot\n";
    script.close();
    ChildProcess plot({gnuplot, folder + "scale.gp"});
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

void run_scale(BenchSetup& setup, Figures& figures, const std::string& plot_path)
{
    if (const std::string reason = moxel::harness::namespace_hosts_unavailable(); !reason.empty())
    {
        throw std::runtime_error(reason + " (the scale scenario makes network namespaces)");
    }
    const std::vector<std::size_t> sizes = setup.quick ? std::vector<std::size_t>{10}
                                                       : std::vector<std::size_t>{10, 25, 50};
    std::printf("\n== discovery at scale: namespace hosts on one bridge, %zu members each, no data; full match: simple, "
                "every writer matched every other member's reader; server, the service's writer matched every "
                "member's reader\n",
                members_per_host);
    std::printf("%-8s %6s %8s %16s %22s %20s\n", "mode", "hosts", "members", "full match (ms)",
                "packets/host (10 s)", "bytes/host (10 s)");
    for (const bool servers : {false, true})
    {
        const char* mode = servers ? "server" : "simple";
        for (const std::size_t hosts : sizes)
        {
            const ScaleRun run = run_hosts(setup, hosts, servers);
            const std::string key = std::string("scale.") + mode + "." + std::to_string(hosts) + ".";
            figures.set(key + "full_match_ms", run.full_match_ms);
            figures.set(key + "discovery_packets_per_host", run.packets_per_host);
            figures.set(key + "discovery_bytes_per_host", run.bytes_per_host);
            std::printf("%-8s %6zu %8zu %16.0f %22.0f %20.0f\n", mode, hosts, hosts * members_per_host,
                        run.full_match_ms.value_or(NAN), run.packets_per_host.value_or(NAN),
                        run.bytes_per_host.value_or(NAN));
            std::fflush(stdout);
        }
    }
    std::printf("(server: hosts 0 and 1 also run the discovery servers; their traffic is in the mean)\n");
    plot_scale(setup, figures, sizes, plot_path);
}

int run_scale_member(std::size_t expect)
{
    Moxel client(0, Moxel::default_client_setting, "scale-member", [](const std::string&) {});
    client.create_sub(
        "Command", [](std::string, std::string, std::string, std::string, std::string, std::vector<uint8_t>&) {},
        "", {});
    if (expect > 0)
    {
        client.create_pub("Command");
    }
    if (expect > 0 && !client.wait_for_subscribers("Command", expect, match_limit))
    {
        std::printf("not matched\n");
        std::fflush(stdout);
        return 1;
    }
    std::printf("matched %lld\n", steady_ns(Clock::now()));
    std::fflush(stdout);
    // Stays until the leader ends it, for the others to match; bounded.
    std::this_thread::sleep_for(2 * match_limit);
    return 0;
}

}  // namespace moxel_bench
