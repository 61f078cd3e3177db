// moxel-bench: the bus client against raw Fast DDS, a Unix socket pair and
// (where installed) Cyclone DDS's ddsperf, side by side in one run.
#include "BenchSetup.h"
#include "BridgeCosts.h"
#include "PythonCosts.h"
#include "RecordCosts.h"
#include "Scale.h"
#include "ScenarioWatch.h"

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <unistd.h>

using namespace moxel_bench;

namespace {

// "scale" runs only when asked for: it needs root and makes namespaces.
// "rtt" takes ddsperf's figures beside its own, placement by placement.
const std::vector<std::string> all_scenarios = {"rtt",    "throughput",   "in_process", "segment", "companion",
                                                "repair", "filter",       "reports",    "startup", "memory",
                                                "secure", "takeover", "instructions", "record", "bridge", "python",
                                                "python_instructions", "scale"};

std::vector<Target> targets_of(const Figures& figures)
{
    std::vector<Target> targets = {
        {"round trip moxel/raw, free placement", figures.get("rtt_ratio.moxel_raw.free"), "<=", 1.05},
        {"round trip moxel/ddsperf, one CPU", figures.get("rtt_ratio.moxel_ddsperf.one_cpu"), "<=", 3.0},
        {"round trip latency mode/ddsperf, pinned pair", figures.get("rtt_ratio.latency_mode_ddsperf.pinned"), "<=",
         1.7},
        {"round trip latency mode/ddsperf, free placement", figures.get("rtt_ratio.latency_mode_ddsperf.free"), "<=",
         2.0},
        {"throughput moxel/raw, 4 B", figures.get("throughput_ratio.moxel_raw.4B"), ">=", 1.0},
        {"throughput moxel/raw, 64 KiB", figures.get("throughput_ratio.moxel_raw.64KiB"), ">=", 1.0},
        {"instructions per message moxel/raw, 4 B", figures.get("instructions_ratio.moxel_raw.4B"), "<=", 1.15},
        {"instructions per message moxel/raw, 64 KiB", figures.get("instructions_ratio.moxel_raw.64KiB"), "<=", 1.15},
        {"delivered, moxel 4 B", figures.get("delivered.moxel.4B"), ">=", 1.0},
        {"delivered, moxel 64 KiB", figures.get("delivered.moxel.64KiB"), ">=", 1.0},
        {"filter CPU per rejected message, 4 B (µs)", figures.get("filter_reject_cpu_us.ours.4B"), "<=", 5},
        {"filter CPU per rejected message, 8 KiB (µs)", figures.get("filter_reject_cpu_us.ours.8KiB"), "<=", 20},
        {"DDS-SQL/ours filter CPU, 8 KiB", figures.get("filter_ratio.ddssql_ours.8KiB"), ">=", 100},
        {"addressed messages delivered, ours 8 KiB", figures.get("filter_delivered.ours.8KiB"), ">=", 1.0},
        {"reports/s", figures.get("reports_per_s"), ">=", 100000},
        {"start-up, p90 (ms)", figures.get("startup_ms.p90"), "<=", 100},
        {"RSS growth idle -> after all commands (KiB)", figures.get("rss_growth_kib.idle_to_1M"), "<=", 1024},
        {"RSS growth half-way -> after all commands (KiB)", figures.get("rss_growth_kib.half_to_1M"), "<=", 1024},
        {"round trip moxel/unix socket, free placement", figures.get("rtt_ratio.moxel_uds.free"), "<=", 3.0},
        {"round trip moxel/ddsperf, free placement", figures.get("rtt_ratio.moxel_ddsperf.free"), "<=", 4.5},
        {"moxel record/plain subscription rate, 4 B", figures.get("record_ratio.recorder_plain.4B"), ">=", 0.9},
        {"moxel record/plain subscription rate, 64 KiB", figures.get("record_ratio.recorder_plain.64KiB"), ">=", 0.9},
        {"moxel record lz4/plain rate, 64 KiB sensor readings", figures.get("record_ratio.sensor_payload.lz4"), ">=",
         0.9},
        {"moxel record zstd/plain rate, 64 KiB sensor readings", figures.get("record_ratio.sensor_payload.zstd"), ">=",
         0.3},
        {"moxel play timing error at 1,000/s, p99 (ms)", figures.get("play_timing_error_ms.p99"), "<=", 1},
        {"Python/C++ subscription rate, 4 B (payload view)", figures.get("python_throughput_ratio.python_cpp.4B"), ">=",
         0.95},
        {"Python/C++ subscription rate, 64 KiB (payload view)", figures.get("python_throughput_ratio.python_cpp.64KiB"),
         ">=", 0.95},
        {"moxel bridge: messages dropped at the paced rates, most to one client",
         figures.get("bridge_paced_dropped_per_client_max.all"), "<=", 0},
    };
    for (const BridgeGoal& goal : bridge_goals)
    {
        targets.push_back({std::string("moxel bridge per client/plain rate, ") + goal.at,
                           figures.get(std::string("bridge_ratio.client_plain.") + goal.at), ">=", goal.ratio});
    }
    return targets;
}

std::string folder_of_this_program()
{
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

int run_leader(bool quick, const std::string& json_path, const std::string& plot_path,
               const std::vector<std::string>& only, const ScaleOptions& scale)
{
    BenchSetup setup;
    setup.quick = quick;
    setup.self_path = std::filesystem::read_symlink("/proc/self/exe");
    setup.bin_dir = folder_of_this_program();
    char work_dir[] = "/tmp/moxel-bench-XXXXXX";
    if (mkdtemp(work_dir) == nullptr)
    {
        std::fprintf(stderr, "moxel-bench: cannot create a folder in /tmp\n");
        return 1;
    }
    setup.work_dir = work_dir;

    const std::set<std::string> chosen(only.begin(), only.end());
    auto wanted = [&](const std::string& scenario) {
        return (chosen.empty() && scenario != "scale") || chosen.count(scenario) > 0;
    };
    std::printf("moxel-bench%s: loopback and shared memory only\n", quick ? " --quick" : "");
    Figures figures;
    LatencySamples samples;
    int failures = 0;
    // What has been measured is written after every scenario, so that a
    // scenario that fails or overruns its bound costs only its own figures.
    const auto write_json = [&](const std::string& json) {
        if (json_path.empty())
        {
            return true;
        }
        std::ofstream out(json_path);
        out << json;
        return static_cast<bool>(out);
    };
    ScenarioWatch watch(quick ? std::chrono::seconds(120) : std::chrono::seconds(300));
    auto run = [&](const std::string& scenario, const std::function<void()>& body,
                   std::optional<std::chrono::seconds> bound = std::nullopt) {
        if (!wanted(scenario))
        {
            return;
        }
        watch.begin(
            scenario,
            [&, scenario] {
                std::fprintf(stderr,
                             "moxel-bench: scenario %s overran its bound of %lld s; the figures so far are written\n",
                             scenario.c_str(), static_cast<long long>(watch.bound().count()));
            },
            bound);
        try
        {
            body();
        }
        catch (const std::exception& error)
        {
            ++failures;
            std::fprintf(stderr, "moxel-bench: scenario %s failed: %s\n", scenario.c_str(), error.what());
        }
        watch.end();
        const std::string json = figures.to_json();
        watch.keep(json);
        write_json(json);
        std::fflush(stdout);
    };
    watch.on_overrun([&](const std::string& json) {
        write_json(json);
        std::fflush(stdout);
        std::_Exit(1);
    });
    // First: Fast DDS gives each participant of a process the next
    // participant id, and the start-up's peer lives in this process; after
    // the other scenarios its id is past the 64 that the host-local initial
    // peers cover, so a new member could not announce itself to it and every
    // start waited for the peer's periodic announcement (about 535 ms).
    run("startup", [&] { run_startup(setup, figures); });
    run("rtt", [&] { run_round_trips(setup, figures, samples); });
    run("throughput", [&] { run_throughput(setup, figures); });
    run("in_process", [&] { run_in_process_flow(setup, figures); });
    run("segment", [&] { run_segment_costs(setup, figures); });
    run("companion", [&] { run_companion_cost(setup, figures); });
    run("repair", [&] { run_repair_cost(setup, figures); });
    run("filter", [&] { run_filtering(setup, figures); });
    run("reports", [&] { run_service_reports(setup, figures); });
    run("memory", [&] { run_memory(setup, figures); });
    run("secure", [&] { run_secure_costs(setup, figures); });
    run("takeover", [&] { run_take_over_costs(setup, figures); });
    run("instructions", [&] { run_instructions(setup, figures); });
    run("record", [&] { run_record_costs(setup, figures); });
    run("bridge", [&] { run_bridge_costs(setup, figures); });
    run("python", [&] { run_python_costs(setup, figures); });
    run("python_instructions", [&] { run_python_instructions(setup, figures); });
    run("scale", [&] { run_scale(setup, figures, scale); }, scale_bound(scale_sizes(setup, scale)));

    print_targets(targets_of(figures));
    if (!plot_path.empty() && !samples.empty())
    {
        plot_latencies(setup, samples, plot_path);
    }
    if (!write_json(figures.to_json()))
    {
        std::fprintf(stderr, "moxel-bench: cannot write %s\n", json_path.c_str());
        ++failures;
    }
    std::error_code ignored;
    std::filesystem::remove_all(setup.work_dir, ignored);
    // Figures never fail the run; a scenario that could not run does.
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"moxel-bench: the bus client against raw Fast DDS and the IPC floor, in one run"};
    bool quick = false;
    std::string json_path, plot_path;
    std::vector<std::string> only;
    app.add_flag("--quick", quick, "every scenario with a few hundred messages (a smoke run)");
    app.add_option("--json", json_path, "also write the figures as JSON to this file");
    app.add_option("--plot", plot_path, "write a PNG plot of the round-trip distributions to this file");
    app.add_option("--only", only, "run only these scenarios")->check(CLI::IsMember(all_scenarios))->delimiter(',');
    ScaleOptions scale;
    app.add_option("--scale-plot", scale.plot_path, "write a PNG plot of the scale scenario to this file");
    app.add_option("--scale-hosts", scale.members,
                   "the scale scenario's numbers of members, a host each (default 50,100; 10 with --quick)")
        ->delimiter(',')
        ->check(CLI::Range(4, 250));
    app.add_option("--scale-profile", scale.multicast_profile,
                   "the scale scenario's multicast profile instead of config/multi-host-profile.xml")
        ->check(CLI::ExistingFile);

    // The other process of a pair; the leader starts it.
    FollowerOptions follower;
    std::string role = "echo", transport = "moxel";
    CLI::App* follow = app.add_subcommand("follow", "")->group("");
    follow->add_option("--role", role)->check(CLI::IsMember({"echo", "count", "filter", "latency"}));
    follow->add_option("--transport", transport)->check(CLI::IsMember({"moxel", "latency_mode", "raw", "uds"}));
    follow->add_option("--domain", follower.domain);
    follow->add_option("--expect", follower.expect);
    follow->add_option("--filter", follower.filter);
    follow->add_option("--fd", follower.socket_fd);
    follow->add_option("--segment", follower.segment_size);
    follow->add_flag("--log", follower.print_log);
    follow->add_option("--cpus", follower.cpus);

    // The bridge scenario's plain subscription, started by the leader.
    if (argc > 1 && std::string(argv[1]) == bridge_plain_command)
    {
        return run_bridge_plain(argc, argv);
    }
    CLI11_PARSE(app, argc, argv);
    if (follow->parsed())
    {
        follower.role = follower_role_from(role);
        follower.transport = transport_kind_from(transport);
        return run_follower(follower);
    }
    return run_leader(quick, json_path, plot_path, only, scale);
}
