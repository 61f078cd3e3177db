// `moxel record` and `moxel play` as the user runs them: child processes of
// the benchmark on a domain of their own per run, the files in a private
// folder of the run.
#include "RecordCosts.h"

#include "OneWayFlow.h"
#include "RecordPayloads.h"

#include "moxel/Moxel.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace moxel_bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double rate_goal = 0.9;
// zstd packs noisy readings at a quarter of a GB/s a thread: a third of
// what a plain subscription takes at 64 KiB is the goal on that payload.
constexpr double sensor_zstd_goal = 0.3;
constexpr double play_p99_goal_ms = 1.0;
constexpr auto match_within = std::chrono::seconds(15);
constexpr auto flow_within = std::chrono::seconds(120);

std::string moxel_path(const BenchSetup& setup)
{
    return setup.bin_dir + "/moxel";
}

uint64_t realtime_ns()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

double us_of(const timeval& time)
{
    return double(time.tv_sec) * 1e6 + double(time.tv_usec);
}

/// User plus system CPU that a running process has used so far, in µs, at
/// the grain of the kernel's clock tick.
std::optional<double> running_cpu_us(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program's name, in parentheses, may hold spaces: the fields are counted from its end.
    const std::size_t name_end = text.rfind(')');
    if (name_end == std::string::npos)
    {
        return std::nullopt;
    }
    std::istringstream fields(text.substr(name_end + 1));
    std::string skipped;
    // Fields 3 to 13 come before utime (14) and stime (15).
    for (int field = 3; field <= 13; ++field)
    {
        fields >> skipped;
    }
    double user_ticks = 0, system_ticks = 0;
    if (!(fields >> user_ticks >> system_ticks))
    {
        return std::nullopt;
    }
    return (user_ticks + system_ticks) * 1e6 / double(sysconf(_SC_CLK_TCK));
}

/// The whole CPU of a child that ended, in µs, from the kernel's account of
/// it. The child is left unreaped, for ChildProcess::wait_exit.
std::optional<double> ended_cpu_us(pid_t pid, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;)
    {
        siginfo_t info{};
        rusage usage{};
        // glibc's waitid has no place for the usage; the system call fills it.
        if (syscall(SYS_waitid, P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT, &usage) == 0 && info.si_pid == pid)
        {
            return us_of(usage.ru_utime) + us_of(usage.ru_stime);
        }
        if (Clock::now() >= deadline)
        {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

/// A folder of this scenario's own under the run's, removed with what it holds.
class PrivateFolder
{
public:
    explicit PrivateFolder(const BenchSetup& setup)
    {
        std::string pattern = setup.work_dir + "/record-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
        {
            throw std::runtime_error("cannot create a folder in " + setup.work_dir + ": " + std::strerror(errno));
        }
        path_ = pattern;
    }

    ~PrivateFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

/// What `moxel record` said at its end, and what it cost.
struct RecordSummary
{
    uint64_t recorded = 0;      // messages written, on every topic
    uint64_t taken = 0;         // by the subscriptions from their readers
    uint64_t dropped = 0;       // by the subscriptions (stale, duplicate, out of order, malformed)
    uint64_t disk_dropped = 0;  // for want of disk speed
    std::optional<double> cpu_us;
    bool ended_well = false;    // a summary, and exit code 0
};

/// `moxel record TOPIC... -o PATH --compression CODEC --quiet --domain D`.
class RecorderProcess
{
public:
    RecorderProcess(const BenchSetup& setup, uint32_t domain, const std::vector<std::string>& topics,
                    const std::string& path, const std::string& codec)
        : child_(command_line(setup, domain, topics, path, codec))
    {
    }

    pid_t pid() const { return child_.pid(); }

    /// Ends the recording as Ctrl-C does and reads its summary.
    RecordSummary stop()
    {
        child_.send_signal(SIGINT);
        const std::regex total(R"(^moxel record: ([0-9]+) message\(s\))");
        const std::regex topic(R"(^  [^:]+: [0-9]+ recorded, .*; the subscription took ([0-9]+) and dropped ([0-9]+))");
        const std::regex disk(R"(^  dropped for want of disk speed: ([0-9]+))");
        RecordSummary summary;
        bool summary_seen = false;
        std::smatch match;
        while (const auto line = child_.read_line(std::chrono::seconds(30)))
        {
            if (std::regex_search(*line, match, total))
            {
                summary_seen = true;
                summary.recorded = std::stoull(match[1]);
            }
            else if (std::regex_search(*line, match, topic))
            {
                summary.taken += std::stoull(match[1]);
                summary.dropped += std::stoull(match[2]);
            }
            else if (std::regex_search(*line, match, disk))
            {
                summary.disk_dropped += std::stoull(match[1]);
            }
        }
        summary.cpu_us = ended_cpu_us(child_.pid(), std::chrono::seconds(10));
        const auto exit_code = child_.wait_exit(std::chrono::seconds(10));
        summary.ended_well = summary_seen && exit_code == 0;
        return summary;
    }

private:
    static std::vector<std::string> command_line(const BenchSetup& setup, uint32_t domain,
                                                 const std::vector<std::string>& topics, const std::string& path,
                                                 const std::string& codec)
    {
        std::vector<std::string> argv{moxel_path(setup), "record"};
        argv.insert(argv.end(), topics.begin(), topics.end());
        argv.insert(argv.end(), {"-o", path, "--compression", codec, "--quiet", "--domain", std::to_string(domain)});
        return argv;
    }

    moxel::harness::ChildProcess child_;
};

/// What `moxel info FILE --json` says of a recording.
struct FileInfo
{
    uint64_t size = 0;
    uint64_t messages = 0;
    uint64_t end_ns = 0;  // the last message's log time: its arrival at the recorder
};

std::optional<FileInfo> file_info(const BenchSetup& setup, const std::string& path)
{
    moxel::harness::ChildProcess info({moxel_path(setup), "info", path, "--json"});
    const auto line = info.read_line(std::chrono::seconds(30));
    info.wait_exit(std::chrono::seconds(10));
    // The file's own figures come before those of its topics: the first match is the file's.
    auto number = [&](const char* name) -> std::optional<uint64_t> {
        std::smatch match;
        if (!line || !std::regex_search(*line, match, std::regex(std::string("\"") + name + "\":([0-9]+)")))
        {
            return std::nullopt;
        }
        return std::stoull(match[1]);
    };
    const auto size = number("size");
    const auto messages = number("messages");
    const auto end_ns = number("end_ns");
    if (!size || !messages || !end_ns)
    {
        return std::nullopt;
    }
    return FileInfo{*size, *messages, *end_ns};
}

/// Sends `count` messages of `payload_size` bytes as the one-way flows do,
/// `interval` apart (zero: as fast as the transport takes them).
void send_flow(BenchTransport& publisher, std::size_t payload_size, uint64_t count, std::chrono::nanoseconds interval,
               PayloadKind kind = PayloadKind::filler)
{
    RecordPayloads payloads(kind, payload_size);
    // The pace is kept from the end of the first send: a writer's first
    // publish waits for discovery to settle (some 30 ms), and pacing from
    // before it would send the messages due meanwhile in one burst.
    Clock::time_point first_sent;
    for (uint32_t sequence = 0; sequence < count; ++sequence)
    {
        if (interval.count() > 0 && sequence > 0)
        {
            std::this_thread::sleep_until(first_sent + interval * sequence);
        }
        const std::vector<uint8_t>& payload = payloads.of_message(sequence);
        publisher.send("Bench_Follower", "flow", payload.data(), payload.size());
        if (sequence == 0)
        {
            first_sent = Clock::now();
        }
    }
}

/// How a recording is made: its codec and what its flow carries.
struct Recording
{
    const char* codec;
    PayloadKind payload;
};

/// One flow into `moxel record`.
struct RecordedFlow
{
    std::optional<double> messages_per_s;
    bool none_dropped = false;
    uint64_t lost = 0;  // sent, not in the file
    std::optional<double> file_MB_per_s, payload_MB_per_s, cpu_us_per_message;
};

RecordedFlow record_flow(BenchSetup& setup, const PrivateFolder& folder, const Recording& recording,
                         std::size_t payload_size, uint64_t count, std::chrono::nanoseconds interval)
{
    const uint32_t domain = setup.take_domain();
    const std::string path = folder.file("flow-" + std::to_string(domain) + ".mcap");
    auto publisher = flow_publisher(domain);
    RecorderProcess recorder(setup, domain, {leader_topic}, path, recording.codec);
    if (!publisher->wait_for_peer(match_within))
    {
        throw std::runtime_error("moxel record's subscription did not match within 15 s");
    }
    // Its start (joining the bus, opening the file) is left out of its cost per message.
    const auto cpu_before = running_cpu_us(recorder.pid());
    const uint64_t started_ns = realtime_ns();
    send_flow(*publisher, payload_size, count, interval, recording.payload);
    const bool acknowledged = publisher->wait_for_acknowledgments(flow_within);
    const RecordSummary summary = recorder.stop();
    const auto info = file_info(setup, path);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);

    RecordedFlow flow;
    if (!info || info->end_ns <= started_ns || !summary.ended_well)
    {
        return flow;
    }
    // Until the last message reached the recorder: its log time, on the
    // clock the start was read on. Its write to the file comes after, and
    // the summary says whether every one was written.
    const double seconds = double(info->end_ns - started_ns) / 1e9;
    flow.messages_per_s = double(info->messages) / seconds;
    flow.none_dropped = acknowledged && summary.recorded == count && info->messages == count && summary.dropped == 0 &&
                        summary.disk_dropped == 0;
    flow.lost = count - std::min(count, info->messages);
    flow.file_MB_per_s = double(info->size) / seconds / 1e6;
    // The payload's rate, beside the file's: what the codec had before it.
    flow.payload_MB_per_s = double(info->messages) * double(payload_size) / seconds / 1e6;
    if (summary.cpu_us && cpu_before && info->messages > 0)
    {
        flow.cpu_us_per_message = (*summary.cpu_us - *cpu_before) / double(info->messages);
    }
    return flow;
}

/// The recorder's highest rate without a drop in this round: as fast as the
/// bus lets the publisher first, and while messages are dropped, again at
/// four fifths of the rate that dropped, a few times at most.
RecordedFlow highest_whole_flow(BenchSetup& setup, const PrivateFolder& folder, const Recording& recording,
                                const PayloadSize& size, uint64_t& dropped_at_full_speed)
{
    RecordedFlow flow = record_flow(setup, folder, recording, size.bytes, size.per_round, std::chrono::nanoseconds(0));
    dropped_at_full_speed += flow.lost;
    for (int attempt = 0; attempt < 3 && !flow.none_dropped && flow.messages_per_s; ++attempt)
    {
        const double paced = *flow.messages_per_s * 0.8;
        std::printf("moxel record %s (%s, %s payload): %llu of %llu not recorded at %.0f messages/s; again at %.0f/s\n",
                    size.name, recording.codec, payload_kind_name(recording.payload),
                    static_cast<unsigned long long>(flow.lost), static_cast<unsigned long long>(size.per_round),
                    *flow.messages_per_s, paced);
        flow = record_flow(setup, folder, recording, size.bytes, size.per_round,
                           std::chrono::nanoseconds(std::llround(1e9 / paced)));
    }
    if (!flow.none_dropped)
    {
        flow.messages_per_s.reset();
    }
    return flow;
}

std::optional<double> median_of(std::vector<double> values)
{
    if (values.empty())
    {
        return std::nullopt;
    }
    std::sort(values.begin(), values.end());
    return quantile(values, 0.5);
}

const char* verdict(std::optional<double> figure, bool met)
{
    return !figure ? "not measured" : (met ? "met" : "MISSED");
}

/// A recording measured against the plain subscription, and where its
/// figures go: record_msgs_per_s.NAME.SIZE and the like, its ratio under
/// `ratio_key` (the spread under the same key with record_ratio_spread).
struct RecorderCase
{
    Recording recording;
    std::string name;
    std::string ratio_key;
    double goal;
};

/// The rounds of one case.
struct CaseRounds
{
    std::vector<double> rates, ratios, file_rates, payload_rates, cpu_costs;
    uint64_t dropped_at_full_speed = 0;
};

void report_case(Figures& figures, const PayloadSize& size, const RecorderCase& each, const CaseRounds& rounds,
                 std::optional<double> plain_delivered)
{
    const std::string suffix = each.name + "." + size.name;
    figures.set("record_msgs_per_s." + suffix, median_of(rounds.rates));
    figures.set("record_dropped_at_full_speed." + suffix, double(rounds.dropped_at_full_speed));
    figures.set("record_file_MB_per_s." + suffix, median_of(rounds.file_rates));
    figures.set("record_payload_MB_per_s." + suffix, median_of(rounds.payload_rates));
    figures.set("record_cpu_us_per_message." + suffix, median_of(rounds.cpu_costs));
    std::printf("%-9s %-7s %-5s %-7s %10llu %14.0f %12.2f %14.1f %12.2f\n", "recorder", size.name,
                each.recording.codec, payload_kind_name(each.recording.payload),
                static_cast<unsigned long long>(size.per_round), figures.get("record_msgs_per_s." + suffix).value_or(NAN),
                figures.get("record_file_MB_per_s." + suffix).value_or(NAN),
                figures.get("record_payload_MB_per_s." + suffix).value_or(NAN),
                figures.get("record_cpu_us_per_message." + suffix).value_or(NAN));
    const std::string spread_key = "record_ratio_spread" + each.ratio_key.substr(each.ratio_key.find('.'));
    const Spread spread = set_ratio_spread(figures, each.ratio_key, spread_key, rounds.ratios);
    const auto median = figures.get(each.ratio_key);
    std::printf("recorder (%s, %s payload)/plain %s, highest rate with none dropped: median of %zu round ratios %.3f "
                "(min %.3f, max %.3f); %llu dropped at full speed, plain delivered %.4f; goal >= %.1f: %s\n",
                each.recording.codec, payload_kind_name(each.recording.payload), size.name, rounds.ratios.size(),
                spread.median, spread.min, spread.max, static_cast<unsigned long long>(rounds.dropped_at_full_speed),
                plain_delivered.value_or(NAN), each.goal, verdict(median, median && *median >= each.goal));
}

void run_record_rates(BenchSetup& setup, Figures& figures, const PrivateFolder& folder)
{
    // More small messages than the recorder's queue holds, so that a writer
    // that falls behind shows as drops, not as a queue that absorbed the run.
    const PayloadSize small{"4B", 4, setup.count(400000, 300)};
    const PayloadSize large{"64KiB", 65536, setup.count(20000, 100)};
    const Recording zstd_filler{"zstd", PayloadKind::filler};
    const std::pair<PayloadSize, std::vector<RecorderCase>> sizes[] = {
        {small, {{zstd_filler, "recorder", "record_ratio.recorder_plain.4B", rate_goal}}},
        {large,
         {{zstd_filler, "recorder", "record_ratio.recorder_plain.64KiB", rate_goal},
          {{"lz4", PayloadKind::sensor}, "sensor_lz4", "record_ratio.sensor_payload.lz4", rate_goal},
          {{"zstd", PayloadKind::sensor}, "sensor_zstd", "record_ratio.sensor_payload.zstd", sensor_zstd_goal}}},
    };
    const int rounds = setup.quick ? 1 : 5;
    std::printf("\n== moxel record against a plain Moxel subscription, each a process of its own: %d rounds, each "
                "the plain one then every recording, from the first send to the last message's arrival (the plain "
                "one's delivery, the recorder's log time); payloads of 0x5A filler, and of noisy 16-bit sensor "
                "readings (zstd packs them about 1.3 times, lz4 not at all)\n",
                rounds);
    std::printf("%-9s %-7s %-5s %-7s %10s %14s %12s %14s %12s\n", "", "size", "codec", "payload", "per round",
                "messages/s", "file MB/s", "payload MB/s", "CPU µs/msg");
    for (const auto& [size, cases] : sizes)
    {
        std::vector<double> plain_rates;
        std::vector<CaseRounds> results(cases.size());
        std::optional<double> worst_delivered = 1.0;
        for (int round = 0; round < rounds; ++round)
        {
            const Flow plain = one_way(setup, TransportKind::moxel, size.bytes, size.per_round);
            worst_delivered = plain.delivered && worst_delivered ? std::min(*plain.delivered, *worst_delivered)
                                                                 : std::optional<double>();
            if (plain.messages_per_s)
            {
                plain_rates.push_back(*plain.messages_per_s);
            }
            for (std::size_t index = 0; index < cases.size(); ++index)
            {
                CaseRounds& result = results[index];
                const RecordedFlow recorded =
                    highest_whole_flow(setup, folder, cases[index].recording, size, result.dropped_at_full_speed);
                if (recorded.messages_per_s)
                {
                    result.rates.push_back(*recorded.messages_per_s);
                    result.file_rates.push_back(recorded.file_MB_per_s.value_or(NAN));
                    result.payload_rates.push_back(recorded.payload_MB_per_s.value_or(NAN));
                    if (recorded.cpu_us_per_message)
                    {
                        result.cpu_costs.push_back(*recorded.cpu_us_per_message);
                    }
                }
                // A round without a drop-free recording counts as 0: the goal is a rate with none lost.
                if (plain.messages_per_s)
                {
                    result.ratios.push_back(ratio(recorded.messages_per_s, plain.messages_per_s).value_or(0));
                }
            }
        }
        const std::string name = size.name;
        figures.set("record_msgs_per_s.plain." + name, median_of(plain_rates));
        figures.set("record_delivered.plain." + name, worst_delivered);
        std::printf("%-9s %-7s %-5s %-7s %10llu %14.0f %12s %14s %12s\n", "plain", size.name, "-", "-",
                    static_cast<unsigned long long>(size.per_round),
                    figures.get("record_msgs_per_s.plain." + name).value_or(NAN), "-", "-", "-");
        for (std::size_t index = 0; index < cases.size(); ++index)
        {
            report_case(figures, size, cases[index], results[index], worst_delivered);
        }
    }
}

/// The service's traffic: 4-byte commands to it and its telemetry, 64
/// bytes of a counter, a status word and fourteen readings that drift slowly.
class ServiceMix
{
public:
    static constexpr std::size_t telemetry_per_command = 4;

    explicit ServiceMix(uint32_t domain) : client_(domain, bench_blocking_ms, "Bench_Mix", [](const std::string&) {})
    {
        client_.create_pub("Command");
        client_.create_pub("Telemetry");
    }

    bool wait_for_recorder()
    {
        return client_.wait_for_subscribers("Command", 1, match_within) &&
               client_.wait_for_subscribers("Telemetry", 1, match_within);
    }

    /// Sends `count` messages of the mix; their payload bytes.
    uint64_t send(uint64_t count)
    {
        uint8_t command[] = {0x55, 0xAA, 0x55, 0xAA};
        uint64_t payload_bytes = 0;
        for (uint32_t index = 0; index < count; ++index)
        {
            if (index % (telemetry_per_command + 1) == 0)
            {
                client_.publish("Command", "Pold_Service", "Vesk_Service", "command", command, sizeof command, "", "");
                payload_bytes += sizeof command;
                continue;
            }
            uint32_t telemetry[16] = {index, 0x00000001};
            for (uint32_t channel = 0; channel < 14; ++channel)
            {
                telemetry[2 + channel] = 1000 * (channel + 1) + (index / 100 + channel) % 4;
            }
            client_.publish("Telemetry", "Vesk_Service", "Pold_Service", "telemetry", telemetry, sizeof telemetry, "",
                            "");
            payload_bytes += sizeof telemetry;
        }
        return payload_bytes;
    }

    bool wait_for_acknowledgments()
    {
        return client_.wait_for_acknowledgments("Command", flow_within) &&
               client_.wait_for_acknowledgments("Telemetry", flow_within);
    }

private:
    Moxel client_;
};

void run_compression(BenchSetup& setup, Figures& figures, const PrivateFolder& folder)
{
    const uint64_t count = setup.count(50000, 500);
    std::printf("\n== recording compression: %llu messages of the service's traffic, 1 command of 4 B (55 AA 55 AA) "
                "to %zu telemetry of 64 B (a counter, a status word, 14 slowly drifting readings); payload bytes / "
                "file size\n",
                static_cast<unsigned long long>(count), ServiceMix::telemetry_per_command);
    std::printf("%-6s %12s %12s %14s %10s\n", "codec", "payload KiB", "file KiB", "payload/file", "recorded");
    for (const char* codec : {"zstd", "lz4", "none"})
    {
        const uint32_t domain = setup.take_domain();
        const std::string path = folder.file(std::string("mix-") + codec + ".mcap");
        ServiceMix mix(domain);
        RecorderProcess recorder(setup, domain, {"Command", "Telemetry"}, path, codec);
        if (!mix.wait_for_recorder())
        {
            throw std::runtime_error("moxel record's subscriptions did not match within 15 s");
        }
        const uint64_t payload_bytes = mix.send(count);
        const bool acknowledged = mix.wait_for_acknowledgments();
        const RecordSummary summary = recorder.stop();
        const auto info = file_info(setup, path);
        const bool whole = acknowledged && summary.ended_well && info && info->messages == count;
        const std::string key = std::string("record_compression_ratio.") + codec;
        figures.set(key, whole && info->size > 0 ? std::optional<double>(double(payload_bytes) / double(info->size))
                                                 : std::nullopt);
        figures.set(std::string("record_file_kib.") + codec,
                    info ? std::optional<double>(double(info->size) / 1024) : std::nullopt);
        std::printf("%-6s %12.1f %12.1f %14.3f %6llu/%llu\n", codec, double(payload_bytes) / 1024,
                    figures.get(std::string("record_file_kib.") + codec).value_or(NAN), figures.get(key).value_or(NAN),
                    static_cast<unsigned long long>(info ? info->messages : 0), static_cast<unsigned long long>(count));
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
}

void run_play_timing(BenchSetup& setup, Figures& figures, const PrivateFolder& folder)
{
    constexpr uint64_t per_second = 1000;
    const uint64_t seconds = setup.count(5, 1);
    const uint64_t count = seconds * per_second;
    const std::string path = folder.file("paced.mcap");
    {
        const uint32_t domain = setup.take_domain();
        auto publisher = flow_publisher(domain);
        RecorderProcess recorder(setup, domain, {leader_topic}, path, "zstd");
        if (!publisher->wait_for_peer(match_within))
        {
            throw std::runtime_error("moxel record's subscription did not match within 15 s");
        }
        send_flow(*publisher, 16, count, std::chrono::nanoseconds(1000000000 / per_second));
        publisher->wait_for_acknowledgments(flow_within);
        const RecordSummary summary = recorder.stop();
        if (!summary.ended_well || summary.recorded != count)
        {
            throw std::runtime_error("moxel record wrote " + std::to_string(summary.recorded) + " of " +
                                     std::to_string(count) + " paced messages");
        }
    }

    // The player's subscriber: a follower that counts what comes.
    const std::string domain = std::to_string(setup.take_domain());
    moxel::harness::ChildProcess follower({setup.self_path, "follow", "--role", "count", "--transport", "moxel",
                                          "--domain", domain, "--expect", std::to_string(count)});
    if (!follower.wait_for_line_containing("ready", match_within))
    {
        throw std::runtime_error("the player's subscriber did not get ready within 15 s");
    }
    // Its note that it waits for the subscriber is read with its summary, not shown.
    moxel::harness::ChildProcess player({moxel_path(setup), "play", path, "--wait-subscribers", "1", "--domain", domain},
                                       true);
    const std::regex summary_line(
        R"(^moxel play: ([0-9]+) message\(s\) .* timing error p50 ([0-9.]+) ms, p99 ([0-9.]+) ms, max ([0-9.]+) ms)");
    std::smatch match;
    std::optional<double> sent;
    const auto deadline = Clock::now() + std::chrono::seconds(seconds + 60);
    while (const auto line = player.read_line(
               std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())))
    {
        if (std::regex_search(*line, match, summary_line))
        {
            sent = std::stod(match[1]);
            figures.set("play_timing_error_ms.p50", std::stod(match[2]));
            figures.set("play_timing_error_ms.p99", std::stod(match[3]));
            figures.set("play_timing_error_ms.max", std::stod(match[4]));
        }
    }
    player.wait_exit(std::chrono::seconds(10));
    std::optional<double> received;
    while (const auto line = follower.read_line(std::chrono::seconds(10)))
    {
        if (line->rfind("result ", 0) == 0)
        {
            received = std::stod(line->substr(7));
        }
    }
    follower.wait_exit(std::chrono::seconds(10));
    figures.set("play_delivered", received ? std::optional<double>(*received / double(count)) : std::nullopt);
    const auto p99 = figures.get("play_timing_error_ms.p99");
    std::printf("\n== moxel play of %llu s recorded at %llu messages/s, into a subscriber in another process\n",
                static_cast<unsigned long long>(seconds), static_cast<unsigned long long>(per_second));
    std::printf("play timing error p50 %.3f ms, p99 %.3f ms, max %.3f ms; %.0f sent, %.0f of %llu received; goal "
                "p99 <= %.0f ms: %s\n",
                figures.get("play_timing_error_ms.p50").value_or(NAN), p99.value_or(NAN),
                figures.get("play_timing_error_ms.max").value_or(NAN), sent.value_or(NAN), received.value_or(NAN),
                static_cast<unsigned long long>(count), play_p99_goal_ms,
                verdict(p99, p99 && *p99 <= play_p99_goal_ms));
}

}  // namespace

void run_record_costs(BenchSetup& setup, Figures& figures)
{
    if (access(moxel_path(setup).c_str(), X_OK) != 0)
    {
        std::printf("\n== moxel record and play: the moxel tool is not built beside the benchmark; left out\n");
        return;
    }
    const PrivateFolder folder(setup);
    run_record_rates(setup, figures, folder);
    run_compression(setup, figures, folder);
    run_play_timing(setup, figures, folder);
}

}  // namespace moxel_bench
