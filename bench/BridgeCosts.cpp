// `moxel bridge` as the user runs it: a child process of the benchmark on a
// domain of its own per flow, its clients Node.js processes of `ws` sockets
// (bench/bridge_load.mjs), and the plain subscription it is set beside this
// benchmark again, as `moxel-bench bridge-plain`.
#include "BridgeCosts.h"
#include "Placement.h"

#include "moxel/Moxel.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace moxel_bench {
namespace {

using Clock = std::chrono::steady_clock;

const std::string bridge_topic = "BenchBridge";
constexpr auto match_within = std::chrono::seconds(15);
constexpr auto flow_within = std::chrono::seconds(120);
constexpr auto probe_every = std::chrono::milliseconds(20);
const std::string node_path = "/usr/bin/node";
const std::string load_script = std::string(MOXEL_SOURCE_DIR) + "/bench/bridge_load.mjs";
// The tests' client installed `ws` there, pinned by its lock file.
const std::string node_modules = std::string(MOXEL_SOURCE_DIR) + "/tests/bridge/node/node_modules";
constexpr std::size_t clients_per_process = 5;

/// User plus system CPU of a running process so far, in µs, at the grain of
/// the kernel's clock tick (10 ms).
std::optional<double> cpu_so_far_us(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);
    // The name, in parentheses, may hold spaces and parentheses: what follows its last ')' is fixed.
    const std::size_t name_end = text.rfind(')');
    unsigned long long user = 0, system = 0;
    // State, then five signed and five unsigned numbers, then utime and stime (fields 14 and 15).
    if (name_end == std::string::npos ||
        std::sscanf(text.c_str() + name_end + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user,
                    &system) != 2)
    {
        return std::nullopt;
    }
    return double(user + system) * 1e6 / double(sysconf(_SC_CLK_TCK));
}

/// The benchmark's side of a flow: one Moxel client publishing on the topic.
/// Each message carries its sequence number in its first payload bytes and
/// its send time (CLOCK_MONOTONIC, ns, as text) in aux1, so that a 4-byte
/// payload stays 4 bytes.
class FlowPublisher
{
public:
    explicit FlowPublisher(uint32_t domain)
        : client_(domain, bench_blocking_ms, "Bench_Leader", [](const std::string&) {})
    {
        client_.create_pub(bridge_topic);
    }

    bool wait_for_subscriber() { return client_.wait_for_subscribers(bridge_topic, 1, match_within); }

    /// Probes until each of `children` says "primed": its subscriptions
    /// have one, so the flow's first message finds every one of them in
    /// place. The writer's first publish, which waits for discovery to
    /// settle, is a probe's too.
    bool prime(const std::vector<moxel::harness::ChildProcess*>& children)
    {
        uint8_t payload[4] = {};
        std::vector<bool> primed(children.size(), false);
        const std::chrono::milliseconds each_read(
            std::max<long long>(2, probe_every.count() / static_cast<long long>(children.size())));
        const auto deadline = Clock::now() + match_within;
        while (Clock::now() < deadline)
        {
            client_.publish(bridge_topic, "Bench_Leader", "Bench_Follower", "probe", payload, sizeof payload, "0", "");
            for (std::size_t index = 0; index < children.size(); ++index)
            {
                const auto line = primed[index] ? std::nullopt : children[index]->read_line(each_read);
                primed[index] = primed[index] || (line && line->find("primed") != std::string::npos);
            }
            if (std::all_of(primed.begin(), primed.end(), [](bool one) { return one; }))
            {
                return true;
            }
        }
        return false;
    }

    /// `count` messages of `payload_size` bytes, `interval` apart, or with
    /// a zero interval as fast as the bus lets the publish go: it waits
    /// while a reliable reader has no room. The probes made the first
    /// publish's wait for discovery: the pace holds from the first message.
    void send(std::size_t payload_size, uint64_t count, std::chrono::nanoseconds interval)
    {
        std::vector<uint8_t> payload(payload_size, 0x5A);
        const auto first = Clock::now();
        for (uint32_t sequence = 0; sequence < count; ++sequence)
        {
            if (interval.count() > 0)
            {
                std::this_thread::sleep_until(first + interval * sequence);
            }
            std::memcpy(payload.data(), &sequence, std::min(payload.size(), sizeof sequence));
            client_.publish(bridge_topic, "Bench_Leader", "Bench_Follower", "flow", payload.data(), payload.size(),
                            std::to_string(monotonic_ns()), "");
        }
    }

    bool wait_for_acknowledgments() { return client_.wait_for_acknowledgments(bridge_topic, flow_within); }

private:
    Moxel client_;
};

/// One flow to the plain subscription.
struct PlainFlow
{
    std::optional<double> messages_per_s, p50_us, p99_us;
    uint64_t received = 0;
};

/// One flow through the bridge to its clients.
struct BridgeFlow
{
    std::optional<double> client_median_per_s, client_min_per_s, p50_us, p99_us, cpu_us;
    uint64_t frames = 0;          // received by all its clients
    uint64_t missing_max = 0;     // of one client: sent and never received
    uint64_t reported_max = 0;    // of one client: what the bridge's status messages told it
    std::optional<uint64_t> bridge_dropped;  // the bridge's own count at its end
    std::optional<double> clients_cpu_us;    // of every client process, over the flow
    std::string end_reason = "all";          // else why a client process stopped waiting
};

/// The number after `"name":` in a JSON line; nullopt for null or none.
std::optional<double> json_number(const std::string& line, const std::string& name)
{
    std::smatch match;
    if (!std::regex_search(line, match, std::regex("\"" + name + "\":(-?[0-9][0-9.eE+-]*)")))
    {
        return std::nullopt;
    }
    return std::stod(match[1]);
}

PlainFlow plain_flow(BenchSetup& setup, std::size_t payload_size, uint64_t count, std::chrono::nanoseconds interval)
{
    const uint32_t domain = setup.take_domain();
    FlowPublisher publisher(domain);
    moxel::harness::ChildProcess plain({setup.self_path, bridge_plain_command, std::to_string(domain),
                                       std::to_string(count)});
    if (!plain.wait_for_line_containing("ready", match_within) || !publisher.wait_for_subscriber() ||
        !publisher.prime({&plain}))
    {
        throw std::runtime_error("the plain subscription did not match within 15 s");
    }
    publisher.send(payload_size, count, interval);
    publisher.wait_for_acknowledgments();
    PlainFlow flow;
    while (const auto line = plain.read_line(flow_within))
    {
        unsigned long long received = 0, first_ns = 0, last_ns = 0;
        double p50 = 0, p99 = 0;
        if (std::sscanf(line->c_str(), "result %llu %llu %llu %lf %lf", &received, &first_ns, &last_ns, &p50, &p99) ==
            5)
        {
            flow.received = received;
            if (received > 0 && last_ns > first_ns)
            {
                flow.messages_per_s = double(received) / (double(last_ns - first_ns) / 1e9);
                flow.p50_us = p50;
                flow.p99_us = p99;
            }
            break;
        }
    }
    plain.wait_exit(std::chrono::seconds(10));
    return flow;
}

/// The numbers after every `"name":` in a JSON line, in order; a null as NaN.
std::vector<double> json_numbers(const std::string& line, const std::string& name)
{
    std::vector<double> numbers;
    const std::regex pattern("\"" + name + "\":(null|-?[0-9][0-9.eE+-]*)");
    for (auto match = std::sregex_iterator(line.begin(), line.end(), pattern); match != std::sregex_iterator(); ++match)
    {
        numbers.push_back((*match)[1] == "null" ? NAN : std::stod((*match)[1]));
    }
    return numbers;
}

/// The doubles of a file of them (a load process's delays), appended to `into`.
void append_doubles(const std::string& path, std::vector<double>& into)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const auto bytes = static_cast<std::size_t>(std::max<std::streamoff>(0, in.tellg()));
    const std::size_t had = into.size();
    into.resize(had + bytes / sizeof(double));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(into.data() + had), std::streamsize((into.size() - had) * sizeof(double)));
    into.resize(had + std::size_t(in.gcount()) / sizeof(double));
}

/// The median of the values that are numbers; nullopt when none is.
std::optional<double> median_of(std::vector<double> values)
{
    values.erase(std::remove_if(values.begin(), values.end(), [](double value) { return std::isnan(value); }),
                 values.end());
    if (values.empty())
    {
        return std::nullopt;
    }
    std::sort(values.begin(), values.end());
    return quantile(values, 0.5);
}

BridgeFlow bridge_flow(BenchSetup& setup, std::size_t payload_size, uint64_t count, std::size_t clients,
                       std::chrono::nanoseconds interval)
{
    const uint32_t domain = setup.take_domain();
    FlowPublisher publisher(domain);
    // Its warnings (no page folder beside a build tree) are read with its lines, not shown.
    moxel::harness::ChildProcess bridge({setup.bin_dir + "/moxel", "bridge", "--port", "0", "--topics", bridge_topic,
                                        "--domain", std::to_string(domain)},
                                       true);
    const std::regex serving(R"(serving on ws://127\.0\.0\.1:([0-9]+))");
    std::optional<std::string> port;
    while (const auto line = bridge.read_line(match_within))
    {
        std::smatch match;
        if (std::regex_search(*line, match, serving))
        {
            port = match[1];
            break;
        }
    }
    if (!port)
    {
        throw std::runtime_error("moxel bridge did not say where it serves within 15 s");
    }
    if (!publisher.wait_for_subscriber())
    {
        throw std::runtime_error("moxel bridge's subscription did not match within 15 s");
    }
    // A few clients per Node.js process, a core each: one process for all
    // fifty would measure its own event loop more than the bridge.
    std::vector<std::unique_ptr<moxel::harness::ChildProcess>> loads;
    std::vector<moxel::harness::ChildProcess*> children;
    std::vector<std::string> delay_files;
    for (std::size_t first = 0; first < clients; first += clients_per_process)
    {
        const std::size_t here = std::min(clients_per_process, clients - first);
        delay_files.push_back(setup.work_dir + "/bridge-delays-" + std::to_string(domain) + "-" +
                              std::to_string(first) + ".f64");
        loads.push_back(std::make_unique<moxel::harness::ChildProcess>(std::vector<std::string>{
            node_path, load_script, "ws://127.0.0.1:" + *port, bridge_topic, std::to_string(here),
            std::to_string(count), node_modules, delay_files.back()}));
        children.push_back(loads.back().get());
    }
    for (auto* load : children)
    {
        if (!load->wait_for_line_containing("\"subscribed\"", std::chrono::seconds(30)))
        {
            throw std::runtime_error("the bridge's clients did not subscribe within 30 s");
        }
    }
    if (!publisher.prime(children))
    {
        throw std::runtime_error("the bridge's " + std::to_string(clients) + " client(s) had no probe within 15 s");
    }
    // The bridge's start (joining the bus, its clients' handshakes) is left out of its CPU over the flow.
    const auto cpu_before = cpu_so_far_us(bridge.pid());
    std::vector<std::optional<double>> load_cpu_before;
    for (auto* load : children)
    {
        load_cpu_before.push_back(cpu_so_far_us(load->pid()));
    }
    publisher.send(payload_size, count, interval);
    publisher.wait_for_acknowledgments();
    BridgeFlow flow;
    std::vector<double> rates, missing, reported, delays_us;
    flow.clients_cpu_us = 0.0;
    for (std::size_t index = 0; index < children.size(); ++index)
    {
        std::optional<std::string> result;
        while (const auto line = children[index]->read_line(flow_within + std::chrono::seconds(40)))
        {
            if (line->find("\"result\"") != std::string::npos)
            {
                result = *line;
                break;
            }
        }
        // Read before it is reaped: an ended process keeps its account until then.
        const auto load_cpu_after = cpu_so_far_us(children[index]->pid());
        flow.clients_cpu_us = load_cpu_after && load_cpu_before[index] && flow.clients_cpu_us
                                  ? std::optional<double>(*flow.clients_cpu_us + *load_cpu_after -
                                                          *load_cpu_before[index])
                                  : std::nullopt;
        if (!result)
        {
            throw std::runtime_error("a process of the bridge's clients gave no result");
        }
        std::smatch reason;
        if (std::regex_search(*result, reason, std::regex("\"reason\":\"([^\"]*)\"")) && reason[1] != "all")
        {
            flow.end_reason = reason[1];
        }
        const auto append = [&result](std::vector<double>& into, const char* name) {
            const auto numbers = json_numbers(*result, name);
            into.insert(into.end(), numbers.begin(), numbers.end());
        };
        append(rates, "msgsPerS");
        append(missing, "missing");
        append(reported, "reportedDropped");
        flow.frames += uint64_t(json_number(*result, "received_total").value_or(0));
        append_doubles(delay_files[index], delays_us);
        std::error_code ignored;
        std::filesystem::remove(delay_files[index], ignored);
    }
    const auto cpu_after = cpu_so_far_us(bridge.pid());
    for (auto* load : children)
    {
        load->wait_exit(std::chrono::seconds(10));
    }
    if (cpu_before && cpu_after)
    {
        flow.cpu_us = *cpu_after - *cpu_before;
    }
    bridge.send_signal(SIGINT);
    const std::regex stopped(R"(moxel bridge: stopped; ([0-9]+) message)");
    while (const auto line = bridge.read_line(std::chrono::seconds(15)))
    {
        std::smatch match;
        if (std::regex_search(*line, match, stopped))
        {
            flow.bridge_dropped = std::stoull(match[1]);
        }
    }
    bridge.wait_exit(std::chrono::seconds(10));
    flow.client_median_per_s = median_of(rates);
    const auto slowest = std::min_element(rates.begin(), rates.end());
    flow.client_min_per_s = rates.size() == clients && slowest != rates.end() && !std::isnan(*slowest)
                                ? std::optional<double>(*slowest)
                                : std::nullopt;
    flow.missing_max = missing.size() == clients ? uint64_t(*std::max_element(missing.begin(), missing.end())) : count;
    flow.reported_max = reported.empty() ? 0 : uint64_t(*std::max_element(reported.begin(), reported.end()));
    std::sort(delays_us.begin(), delays_us.end());
    if (!delays_us.empty())
    {
        flow.p50_us = quantile(delays_us, 0.5);
        flow.p99_us = quantile(delays_us, 0.99);
    }
    return flow;
}

/// A payload size of the scenario.
struct PayloadCase
{
    const char* name;
    std::size_t bytes;
};

const char* verdict(bool measured, bool met)
{
    return !measured ? "not measured" : (met ? "met" : "MISSED");
}

/// Says what of a flow did not arrive, and why its clients stopped waiting
/// ("idle": 3 s without a frame).
void note_shortfall(const std::string& flow, const PlainFlow& plain, const BridgeFlow& bridged, uint64_t count)
{
    if (plain.received != count || bridged.end_reason != "all")
    {
        std::printf("  (%s: plain received %llu of %llu; the bridge's clients ended: %s, %llu missing from one at "
                    "most, of which its status messages told %llu)\n",
                    flow.c_str(), static_cast<unsigned long long>(plain.received),
                    static_cast<unsigned long long>(count), bridged.end_reason.c_str(),
                    static_cast<unsigned long long>(bridged.missing_max),
                    static_cast<unsigned long long>(bridged.reported_max));
    }
}

/// The delay the bridge adds when it is not behind: the same flows at a
/// fixed pace below what it fans out to fifty clients, so that what is
/// measured is its path, not a backlog's wait.
void run_paced_latency(BenchSetup& setup, Figures& figures, const std::vector<std::size_t>& fan_outs)
{
    struct Paced
    {
        const char* name;
        std::size_t bytes;
        uint64_t per_second;
        uint64_t count;
    };
    const Paced paces[] = {{"4B", 4, 1000, setup.count(2000, 200)}, {"64KiB", 65536, 100, setup.count(200, 20)}};
    std::printf("\n== the delay moxel bridge adds at a fixed pace (4 B at %llu/s, 64 KiB at %llu/s): publish to the "
                "plain subscription's callback and to the bridge's clients' frames, in processes as above; added: "
                "the bridge's quantile less the plain one's\n",
                static_cast<unsigned long long>(paces[0].per_second),
                static_cast<unsigned long long>(paces[1].per_second));
    std::printf("%-7s %7s %8s | %9s %9s | %9s %9s | %9s %9s | %8s\n", "payload", "clients", "messages", "plain p50",
                "p99 µs", "bridge p50", "p99 µs", "added p50", "p99 µs", "drop max");
    uint64_t worst_missing = 0;
    bool all_measured = true;
    for (const auto& pace : paces)
    {
        const std::chrono::nanoseconds interval(1000000000 / pace.per_second);
        for (const std::size_t clients : fan_outs)
        {
            const PlainFlow plain = plain_flow(setup, pace.bytes, pace.count, interval);
            const BridgeFlow bridged = bridge_flow(setup, pace.bytes, pace.count, clients, interval);
            const std::string at = std::string(pace.name) + ".c" + std::to_string(clients);
            figures.set("bridge_paced_latency_us.plain.p50." + at, plain.p50_us);
            figures.set("bridge_paced_latency_us.plain.p99." + at, plain.p99_us);
            figures.set("bridge_paced_latency_us.client.p50." + at, bridged.p50_us);
            figures.set("bridge_paced_latency_us.client.p99." + at, bridged.p99_us);
            const auto added = [](std::optional<double> bridge, std::optional<double> direct) {
                return bridge && direct ? std::optional<double>(*bridge - *direct) : std::nullopt;
            };
            figures.set("bridge_paced_added_us.p50." + at, added(bridged.p50_us, plain.p50_us));
            figures.set("bridge_paced_added_us.p99." + at, added(bridged.p99_us, plain.p99_us));
            figures.set("bridge_paced_dropped_per_client_max." + at, double(bridged.missing_max));
            worst_missing = std::max(worst_missing, bridged.missing_max);
            all_measured = all_measured && plain.p50_us && bridged.p50_us;
            std::printf("%-7s %7zu %8llu | %9.1f %9.1f | %9.1f %9.1f | %9.1f %9.1f | %8llu\n", pace.name, clients,
                        static_cast<unsigned long long>(pace.count), plain.p50_us.value_or(NAN),
                        plain.p99_us.value_or(NAN), bridged.p50_us.value_or(NAN), bridged.p99_us.value_or(NAN),
                        figures.get("bridge_paced_added_us.p50." + at).value_or(NAN),
                        figures.get("bridge_paced_added_us.p99." + at).value_or(NAN),
                        static_cast<unsigned long long>(bridged.missing_max));
            note_shortfall(at, plain, bridged, pace.count);
        }
    }
    figures.set("bridge_paced_dropped_per_client_max.all",
                all_measured ? std::optional<double>(double(worst_missing)) : std::nullopt);
    std::printf("messages dropped to a client that reads promptly, at a pace the bridge keeps: at most %llu; goal 0: "
                "%s\n",
                static_cast<unsigned long long>(worst_missing), verdict(all_measured, worst_missing == 0));
}

}  // namespace

int run_bridge_plain(int argc, char** argv)
{
    if (argc < 4)
    {
        std::fprintf(stderr, "usage: moxel-bench %s DOMAIN EXPECT\n", bridge_plain_command);
        return 2;
    }
    const auto domain = uint32_t(std::stoul(argv[2]));
    const uint64_t expect = std::stoull(argv[3]);
    std::mutex mutex;
    std::condition_variable changed;
    bool primed = false;
    uint64_t received = 0, first_send_ns = 0, last_ns = 0;
    std::vector<double> delays_us;
    delays_us.reserve(expect);
    Clock::time_point last_arrival = Clock::now();
    Moxel client(domain, bench_blocking_ms, "Bench_Plain", [](const std::string&) {});
    client.create_sub(
        bridge_topic,
        [&](std::string, std::string, std::string type, std::string aux1, std::string, std::vector<uint8_t>&) {
            const uint64_t now_ns = monotonic_ns();
            std::lock_guard<std::mutex> lock(mutex);
            if (type == "probe")
            {
                if (!primed)
                {
                    primed = true;
                    changed.notify_all();
                }
                return;
            }
            const uint64_t sent_ns = std::strtoull(aux1.c_str(), nullptr, 10);
            first_send_ns = received == 0 ? sent_ns : first_send_ns;
            last_ns = now_ns;
            last_arrival = Clock::now();
            delays_us.push_back(double(now_ns - sent_ns) / 1e3);
            // Woken only at the end: a wake-up per message would add a context switch to each delivery measured.
            if (++received == expect)
            {
                changed.notify_all();
            }
        },
        "", {});
    std::printf("ready\n");
    std::fflush(stdout);
    std::unique_lock<std::mutex> lock(mutex);
    if (changed.wait_for(lock, std::chrono::seconds(60), [&] { return primed; }))
    {
        std::printf("primed\n");
        std::fflush(stdout);
        // Bounded: a publisher that died leaves no subscriber behind.
        const auto started = Clock::now();
        while (received < expect)
        {
            const auto idle_limit = received == 0 ? started + std::chrono::seconds(60)
                                                  : last_arrival + std::chrono::seconds(5);
            if (Clock::now() >= idle_limit)
            {
                break;
            }
            changed.wait_until(lock, idle_limit);
        }
    }
    std::sort(delays_us.begin(), delays_us.end());
    const double p50 = delays_us.empty() ? 0.0 : quantile(delays_us, 0.5);
    const double p99 = delays_us.empty() ? 0.0 : quantile(delays_us, 0.99);
    std::printf("result %llu %llu %llu %.1f %.1f\n", static_cast<unsigned long long>(received),
                static_cast<unsigned long long>(first_send_ns), static_cast<unsigned long long>(last_ns), p50, p99);
    std::fflush(stdout);
    lock.unlock();
    return 0;
}

void run_bridge_costs(BenchSetup& setup, Figures& figures)
{
    if (access((setup.bin_dir + "/moxel").c_str(), X_OK) != 0 || access(node_path.c_str(), X_OK) != 0 ||
        !std::filesystem::exists(node_modules + "/ws/package.json"))
    {
        std::printf("\n== moxel bridge: needs the moxel tool beside the benchmark, %s and `ws` in %s; left out\n",
                    node_path.c_str(), node_modules.c_str());
        return;
    }
    const uint64_t small = setup.count(20000, 300);
    const uint64_t large = setup.count(2000, 100);
    // 50 clients of 2,000 of 64 KiB would be 6.5 GB of frames: that case sends a tenth.
    const uint64_t large_wide = setup.count(200, 50);
    const std::vector<std::size_t> fan_outs = {1, 10, 50};
    const int rounds = setup.quick ? 1 : 3;
    const PayloadCase payloads[] = {{"4B", 4}, {"64KiB", 65536}};
    std::printf("\n== moxel bridge and its WebSocket clients (Node.js processes of %zu `ws` sockets each) against a "
                "plain Moxel subscription in a process of its own, %d round(s) per case, the plain flow "
                "first, each as fast as the bus lets the publisher (its publish waits while the reader has no "
                "room; the bridge's clients do not slow it); msgs/s from the first message's publish to each one's "
                "last arrival "
                "(bridge: the median client and the slowest); latency from publish (CLOCK_MONOTONIC, in aux1) to "
                "the callback or to the client's frame; CPU user+sys over the flow (10 ms grain) of the bridge and "
                "of the client processes; the medians of the rounds, drops the most of one round\n",
                clients_per_process, rounds);
    const HostLoad load = measure_host_load();
    figures.set("bridge_host.busy_share", load.busy_share);
    figures.set("bridge_host.load_average", load.load_average);
    std::printf("host at the start: %.0f %% busy, load average %.1f\n", load.busy_share * 100, load.load_average);
    std::printf("%-7s %7s %8s | %9s %8s %8s | %9s %9s %6s %13s %9s %9s | %7s %8s %7s | %8s %6s\n", "payload",
                "clients", "messages", "plain/s", "p50 µs", "p99 µs", "client/s", "slowest/s", "ratio", "rounds",
                "p50 µs", "p99 µs", "CPU ms", "µs/frame", "node ms", "drop max", "bridge");
    for (const auto& payload : payloads)
    {
        for (const std::size_t clients : fan_outs)
        {
            const uint64_t count = payload.bytes < 1024 ? small : (clients >= 50 ? large_wide : large);
            const std::string at = std::string(payload.name) + ".c" + std::to_string(clients);
            // Each figure is the median of the rounds', each ratio the median of the rounds' ratios.
            std::map<std::string, std::vector<double>> rounds_of;
            const auto keep = [&rounds_of](const std::string& name, std::optional<double> value) {
                if (value)
                {
                    rounds_of[name].push_back(*value);
                }
            };
            uint64_t missing_max = 0;
            std::optional<uint64_t> bridge_dropped_max = 0;
            for (int round = 0; round < rounds; ++round)
            {
                const PlainFlow plain = plain_flow(setup, payload.bytes, count, std::chrono::nanoseconds(0));
                const BridgeFlow bridged =
                    bridge_flow(setup, payload.bytes, count, clients, std::chrono::nanoseconds(0));
                keep("bridge_msgs_per_s.plain." + at, plain.messages_per_s);
                keep("bridge_msgs_per_s.client_median." + at, bridged.client_median_per_s);
                keep("bridge_msgs_per_s.client_slowest." + at, bridged.client_min_per_s);
                keep("bridge_ratio.client_plain." + at, ratio(bridged.client_median_per_s, plain.messages_per_s));
                keep("bridge_latency_us.plain.p50." + at, plain.p50_us);
                keep("bridge_latency_us.plain.p99." + at, plain.p99_us);
                keep("bridge_latency_us.client.p50." + at, bridged.p50_us);
                keep("bridge_latency_us.client.p99." + at, bridged.p99_us);
                if (bridged.cpu_us)
                {
                    keep("bridge_cpu_ms." + at, *bridged.cpu_us / 1e3);
                    keep("bridge_cpu_us_per_frame." + at, ratio(*bridged.cpu_us, double(bridged.frames)));
                }
                keep("bridge_clients_cpu_ms." + at,
                     bridged.clients_cpu_us ? std::optional<double>(*bridged.clients_cpu_us / 1e3) : std::nullopt);
                keep("bridge_plain_delivered." + at, double(plain.received) / double(count));
                missing_max = std::max(missing_max, bridged.missing_max);
                bridge_dropped_max = bridged.bridge_dropped && bridge_dropped_max
                                         ? std::max(bridged.bridge_dropped, bridge_dropped_max)
                                         : std::nullopt;
                note_shortfall(at + " round " + std::to_string(round + 1), plain, bridged, count);
            }
            for (const char* name :
                 {"bridge_msgs_per_s.plain.", "bridge_msgs_per_s.client_median.", "bridge_msgs_per_s.client_slowest.",
                  "bridge_ratio.client_plain.", "bridge_latency_us.plain.p50.", "bridge_latency_us.plain.p99.",
                  "bridge_latency_us.client.p50.", "bridge_latency_us.client.p99.", "bridge_cpu_ms.",
                  "bridge_cpu_us_per_frame.", "bridge_clients_cpu_ms."})
            {
                figures.set(name + at, median_of(rounds_of[name + at]));
            }
            const auto plain_delivered = rounds_of["bridge_plain_delivered." + at];
            figures.set("bridge_plain_delivered." + at,
                        plain_delivered.size() == std::size_t(rounds)
                            ? std::optional<double>(*std::min_element(plain_delivered.begin(), plain_delivered.end()))
                            : std::nullopt);
            figures.set("bridge_dropped_per_client_max." + at, double(missing_max));
            figures.set("bridge_dropped_by_bridge." + at,
                        bridge_dropped_max ? std::optional<double>(double(*bridge_dropped_max)) : std::nullopt);
            const auto figure = [&figures, &at](const char* name) { return figures.get(name + at).value_or(NAN); };
            // Each round's ratio, for the spread beside the median.
            const auto& round_ratios = rounds_of["bridge_ratio.client_plain." + at];
            const auto [fewest, most] = std::minmax_element(round_ratios.begin(), round_ratios.end());
            const bool spread = fewest != round_ratios.end();
            figures.set("bridge_ratio_spread.client_plain." + at + ".min",
                        spread ? std::optional<double>(*fewest) : std::nullopt);
            figures.set("bridge_ratio_spread.client_plain." + at + ".max",
                        spread ? std::optional<double>(*most) : std::nullopt);
            char rounds_text[32];
            std::snprintf(rounds_text, sizeof rounds_text, "%.3f-%.3f", spread ? *fewest : NAN, spread ? *most : NAN);
            std::printf(
                "%-7s %7zu %8llu | %9.0f %8.1f %8.1f | %9.0f %9.0f %6.3f %13s %9.1f %9.1f | %7.0f %8.2f %7.0f | %8llu "
                "%6s\n",
                payload.name, clients, static_cast<unsigned long long>(count), figure("bridge_msgs_per_s.plain."),
                figure("bridge_latency_us.plain.p50."), figure("bridge_latency_us.plain.p99."),
                figure("bridge_msgs_per_s.client_median."), figure("bridge_msgs_per_s.client_slowest."),
                figure("bridge_ratio.client_plain."), rounds_text, figure("bridge_latency_us.client.p50."),
                figure("bridge_latency_us.client.p99."), figure("bridge_cpu_ms."), figure("bridge_cpu_us_per_frame."),
                figure("bridge_clients_cpu_ms."), static_cast<unsigned long long>(missing_max),
                bridge_dropped_max ? std::to_string(*bridge_dropped_max).c_str() : "?");
        }
    }
    std::printf("drop max: the most messages one client did not get (sent, never framed); bridge: the bridge's own "
                "count of dropped messages at its end; 64 KiB to 50 clients sends %llu, not %llu, to keep the "
                "frames bounded\n",
                static_cast<unsigned long long>(large_wide), static_cast<unsigned long long>(large));
    for (const BridgeGoal& goal : bridge_goals)
    {
        const auto figure = figures.get(std::string("bridge_ratio.client_plain.") + goal.at);
        std::printf("goal: %s per client / plain at least %.2f: %.3f, %s\n", goal.at, goal.ratio,
                    figure.value_or(NAN), verdict(figure.has_value(), figure && *figure >= goal.ratio));
    }
    run_paced_latency(setup, figures, fan_outs);
}

}  // namespace moxel_bench
