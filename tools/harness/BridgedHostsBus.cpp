#include "BridgedHostsBus.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <stdexcept>
#include <thread>

namespace moxel::harness {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* topic = "Command";
constexpr const char* member_prefix = "echo-";

// The participant named in a match line: NAME of "... of participant "NAME" (3
// matched)", or the guid prefix of "... of participant 01.0f... (3 matched)"
// (a participant the client has not named yet); "" if neither.
std::string owner_in(const std::string& line)
{
    const std::string marker = "of participant ";
    const auto at = line.find(marker);
    if (at == std::string::npos)
    {
        return "";
    }
    auto begin = at + marker.size();
    if (line.compare(begin, 1, "\"") == 0)
    {
        ++begin;
        const auto end = line.find('"', begin);
        return end == std::string::npos ? "" : line.substr(begin, end - begin);
    }
    return line.substr(begin, line.find(' ', begin) - begin);
}

// The guid prefix of a client's own "participant "NAME" created on domain 0
// (guid prefix P)" line, or "".
std::string own_prefix_in(const std::string& line)
{
    const std::string marker = "(guid prefix ";
    const auto at = line.find(marker);
    if (line.find("\" created on domain ") == std::string::npos || at == std::string::npos)
    {
        return "";
    }
    const auto begin = at + marker.size();
    return line.substr(begin, line.find(')', begin) - begin);
}

// +1 for a line saying `what` matched, -1 unmatched, 0 for any other line.
int match_change(const std::string& line, const std::string& what)
{
    if (line.find(what + " matched ") != std::string::npos)
    {
        return 1;
    }
    return line.find(what + " unmatched ") != std::string::npos ? -1 : 0;
}

}  // namespace

const std::array<std::string, BridgedHostsBus::sender_count>& BridgedHostsBus::sender_names()
{
    static const std::array<std::string, sender_count> names{"Vesk_Service", "sender-1", "sender-2"};
    return names;
}

std::string BridgedHostsBus::member_name(std::size_t i)
{
    return member_prefix + std::to_string(i);
}

BridgedHostsBus::BridgedHostsBus(const HostsBusOptions& options)
    : options_(options), hosts_(first_member_host + options.members), failure_(hosts_.failure())
{
    if (!failure_.empty())
    {
        return;
    }
    if (options_.members == 0)
    {
        failure_ = "a bus without members measures nothing";
        return;
    }
    member_profile_ = super_client_profile_ = options_.multicast_profile.empty()
                                                  ? options_.config_dir + "/multi-host-profile.xml"
                                                  : options_.multicast_profile;
    if (options_.discovery != HostsDiscovery::multicast)
    {
        member_profile_ = folder_.file("discovery-server-client-profile.xml");
        super_client_profile_ = folder_.file("discovery-server-super-client-profile.xml");
        for (const auto& path : {member_profile_, super_client_profile_})
        {
            const std::string example = options_.config_dir + "/" + path.substr(path.rfind('/') + 1);
            if (!BridgedHosts::write_profile_for_servers_on_hosts_0_and_1(example, path))
            {
                failure_ = "cannot write the profile \"" + path + "\" from \"" + example + "\"";
                return;
            }
        }
        start_servers();
    }
    if (failure_.empty() && options_.secure)
    {
        keystore_ = folder_.file("keystore");
        if (!run_to_success({options_.bin_dir + "/moxel", "security", "init", keystore_}))
        {
            failure_ = "moxel security init could not make a keystore in \"" + keystore_ + "\"";
        }
    }
}

BridgedHostsBus::~BridgedHostsBus()
{
    stop();
}

void BridgedHostsBus::start_servers()
{
    const std::size_t first = options_.discovery == HostsDiscovery::server_1_alone ? 1 : 0;
    for (std::size_t id = first; id < 2 && failure_.empty(); ++id)
    {
        servers_.push_back(std::make_unique<ChildProcess>(
            hosts_.host(id).command({"/usr/bin/fast-discovery-server", "-i", std::to_string(id), "-l",
                                     BridgedHosts::address(id), "-p", "11811"}),
            true));
        if (!servers_.back()->wait_for_line_containing("Server is running", 10s))
        {
            failure_ = "discovery server " + std::to_string(id) + " did not start on host " + std::to_string(id);
        }
    }
}

std::string BridgedHostsBus::enroll(const std::string& name)
{
    if (!run_to_success({options_.bin_dir + "/moxel", "security", "enroll", keystore_, name, "--publish", topic,
                         "--publish", "Telemetry", "--subscribe", topic, "--subscribe", "Telemetry", "--domain", "0"}))
    {
        throw std::runtime_error("moxel security enroll could not enroll \"" + name + "\" in \"" + keystore_ + "\"");
    }
    return keystore_ + "/" + name;
}

std::vector<std::string> BridgedHostsBus::client_env(const std::string& name, bool sees_everyone)
{
    std::vector<std::string> env{"FASTRTPS_DEFAULT_PROFILES_FILE=" +
                                 (sees_everyone ? super_client_profile_ : member_profile_)};
    if (options_.secure)
    {
        env.push_back("MOXEL_SECURITY_DIR=" + enroll(name));
    }
    return env;
}

void BridgedHostsBus::start()
{
    // Enrolled before the clock starts: the figures are the bus's, not the keystore's.
    std::vector<std::vector<std::string>> sender_env, member_env;
    for (const auto& name : sender_names())
    {
        sender_env.push_back(client_env(name));
    }
    for (std::size_t i = 0; i < options_.members; ++i)
    {
        member_env.push_back(client_env(member_name(i)));
    }
    member_side_.assign(options_.members, {});
    sender_side_.assign(options_.members, {});
    sources_heard_.assign(options_.members, {});
    // Between every two starts, the senders' too, when the starts are spread.
    const auto after_a_start = [&] {
        if (options_.start_interval.count() > 0)
        {
            read_output_for(options_.start_interval);
        }
    };
    started_ = Clock::now();
    senders_.push_back(std::make_unique<ChildProcess>(hosts_.host(0).command({options_.bin_dir + "/vesk_service"}),
                                                      true, sender_env[0]));
    for (std::size_t k = 1; k < sender_count; ++k)
    {
        after_a_start();
        const std::string& name = sender_names()[k];
        senders_.push_back(std::make_unique<ChildProcess>(
            hosts_.host(k).command({options_.bin_dir + "/moxel", "send", topic, "--name", name, "--source", name,
                                    "--dest", "Pold_Service", "--data", "0" + std::to_string(k), "--count",
                                    "1000000000", "--interval", "1", "--expect", "1", "--settle", "0", "--duration",
                                    "300", "--verbose"}),
            true, sender_env[k]));
    }
    for (std::size_t i = 0; i < options_.members; ++i)
    {
        after_a_start();
        members_.push_back(std::make_unique<ChildProcess>(
            hosts_.host(first_member_host + i)
                .command({options_.bin_dir + "/moxel", "echo", topic, "--name", member_name(i), "--format", "json",
                          "--verbose", "--filter", "dest = 'Pold_Service'"}),
            true, member_env[i]));
    }
}

void BridgedHostsBus::note_match(std::size_t member, std::size_t sender, bool senders_side, bool matched)
{
    bool& pair = (senders_side ? sender_side_ : member_side_).at(member)[sender];
    if (pair != matched)
    {
        pair = matched;
        pairs_matched_ = matched ? pairs_matched_ + 1 : pairs_matched_ - 1;
        if (matched && member_side_[member][sender] && sender_side_[member][sender] &&
            pair_times_.size() < sender_count * options_.members)
        {
            pair_times_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_));
        }
    }
    if (!full_match_time_ && pairs_matched_ == 2 * sender_count * options_.members)
    {
        full_match_time_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_);
        ProcessUsage sum;
        for (const auto& member : members_)
        {
            const ProcessUsage usage = process_usage(member->pid()).value_or(ProcessUsage{});
            sum.cpu_seconds += usage.cpu_seconds;
            sum.system_seconds += usage.system_seconds;
        }
        usage_at_full_match_ = sum;
    }
}

std::optional<std::chrono::milliseconds> BridgedHostsBus::pairs_matched_by(double fraction) const
{
    const double pairs = static_cast<double>(sender_count * options_.members);
    const auto needed = static_cast<std::size_t>(std::ceil(fraction * pairs));
    if (needed == 0 || needed > pair_times_.size())
    {
        return std::nullopt;
    }
    return pair_times_[needed - 1];
}

uint64_t BridgedHostsBus::receive_buffer_drops() const
{
    uint64_t drops = 0;
    for (std::size_t i = 0; i < hosts_.size(); ++i)
    {
        drops += hosts_.receive_buffer_drops(i).value_or(0);
    }
    return drops;
}

std::string BridgedHostsBus::named(const std::string& owner) const
{
    const auto it = names_by_prefix_.find(owner);
    return it == names_by_prefix_.end() ? owner : it->second;
}

bool BridgedHostsBus::unnamed(const std::string& owner)
{
    // A guid prefix ("01.0f.7f.01..."); names never hold a dot.
    return owner.find('.') != std::string::npos;
}

void BridgedHostsBus::learn_name(const std::string& prefix, const std::string& name)
{
    names_by_prefix_[prefix] = name;
    // A match that a client logged before its peer's own line came is taken now.
    std::vector<PendingLine> pending;
    pending.swap(pending_);
    for (const auto& [senders, index, line] : pending)
    {
        senders ? take_sender_line(index, line) : take_member_line(index, line);
    }
}

void BridgedHostsBus::take_member_line(std::size_t member, const std::string& line)
{
    if (const std::string prefix = own_prefix_in(line); !prefix.empty())
    {
        learn_name(prefix, member_name(member));
        return;
    }
    const std::string source_marker = "\"source\":\"";
    if (line.rfind("{", 0) == 0)
    {
        const auto at = line.find(source_marker);
        if (at != std::string::npos)
        {
            const auto begin = at + source_marker.size();
            sources_heard_[member].insert(line.substr(begin, line.find('"', begin) - begin));
        }
        return;
    }
    if (const int change = match_change(line, "subscription to \"" + std::string(topic) + "\""); change != 0)
    {
        const std::string owner = named(owner_in(line));
        if (unnamed(owner))
        {
            pending_.push_back({false, member, line});
            return;
        }
        const auto& names = sender_names();
        const auto sender = std::find(names.begin(), names.end(), owner);
        if (sender != names.end())
        {
            note_match(member, static_cast<std::size_t>(sender - names.begin()), false, change > 0);
        }
    }
}

void BridgedHostsBus::take_sender_line(std::size_t sender, const std::string& line)
{
    if (const std::string prefix = own_prefix_in(line); !prefix.empty())
    {
        learn_name(prefix, sender_names()[sender]);
        return;
    }
    if (const int change = match_change(line, "publisher on \"" + std::string(topic) + "\""); change != 0)
    {
        const std::string owner = named(owner_in(line));
        if (unnamed(owner))
        {
            pending_.push_back({true, sender, line});
            return;
        }
        if (owner.rfind(member_prefix, 0) == 0)
        {
            const std::size_t member = std::stoul(owner.substr(std::string(member_prefix).size()));
            if (member < members_.size())
            {
                note_match(member, sender, true, change > 0);
            }
        }
    }
}

void BridgedHostsBus::read_available()
{
    for (std::size_t i = 0; i < members_.size(); ++i)
    {
        while (const auto line = members_[i]->read_line(0ms))
        {
            take_member_line(i, *line);
        }
    }
    for (std::size_t k = 0; k < senders_.size(); ++k)
    {
        while (const auto line = senders_[k]->read_line(0ms))
        {
            take_sender_line(k, *line);
        }
    }
    for (auto& server : servers_)
    {
        while (server->read_line(0ms))
        {
        }
    }
}

bool BridgedHostsBus::wait_for_full_match(std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;)
    {
        read_available();
        if (full_match_time_)
        {
            return true;
        }
        if (Clock::now() >= deadline)
        {
            return false;
        }
        // Often enough for a figure in tens of milliseconds, seldom enough to cost the bus nothing.
        std::this_thread::sleep_for(20ms);
    }
}

std::vector<std::string> BridgedHostsBus::unmatched_pairs(std::size_t limit) const
{
    std::vector<std::string> pairs;
    for (std::size_t i = 0; i < member_side_.size(); ++i)
    {
        for (std::size_t k = 0; k < sender_count; ++k)
        {
            for (const bool senders_side : {false, true})
            {
                if (!(senders_side ? sender_side_ : member_side_)[i][k] && pairs.size() < limit)
                {
                    pairs.push_back(member_name(i) + " and " + sender_names()[k] +
                                    (senders_side ? " (the sender's side)" : " (the member's side)"));
                }
            }
        }
    }
    return pairs;
}

std::vector<std::string> BridgedHostsBus::lines_of_first_unmatched_pair() const
{
    std::vector<std::string> lines;
    const auto naming = [&](const ChildProcess& process, const std::string& who, const std::string& other) {
        for (const auto& line : process.lines())
        {
            if (line.rfind("{", 0) != 0 &&
                (line.find(other) != std::string::npos || line.find("fastdds") != std::string::npos))
            {
                lines.push_back(who + ": " + line);
            }
        }
    };
    for (std::size_t i = 0; i < member_side_.size(); ++i)
    {
        for (std::size_t k = 0; k < sender_count; ++k)
        {
            if (!member_side_[i][k] || !sender_side_[i][k])
            {
                naming(*members_[i], member_name(i), sender_names()[k]);
                naming(*senders_[k], sender_names()[k], member_name(i));
                return lines;
            }
        }
    }
    return lines;
}

void BridgedHostsBus::read_output_for(std::chrono::milliseconds duration)
{
    const auto until = Clock::now() + duration;
    while (Clock::now() < until)
    {
        read_available();
        std::this_thread::sleep_for(std::min<Clock::duration>(100ms, std::max<Clock::duration>(
                                                                        until - Clock::now(), Clock::duration{})));
    }
    read_available();
}

IdleCosts BridgedHostsBus::measure_idle(std::chrono::seconds window)
{
    // The costs are the echo members' (the senders' and servers' are not
    // idle), and the links of their hosts.
    const auto usage_now = [&] {
        std::vector<ProcessUsage> usage;
        for (const auto& member : members_)
        {
            usage.push_back(process_usage(member->pid()).value_or(ProcessUsage{}));
        }
        return usage;
    };
    const auto sent_now = [&] {
        std::vector<BridgedHosts::Sent> sent;
        for (std::size_t i = first_member_host; i < hosts_.size(); ++i)
        {
            sent.push_back(hosts_.sent(i).value_or(BridgedHosts::Sent{}));
        }
        return sent;
    };
    const auto usage_before = usage_now();
    const auto sent_before = sent_now();
    const auto window_start = Clock::now();
    read_output_for(window);
    const auto usage_after = usage_now();
    const auto sent_after = sent_now();
    const double seconds = std::chrono::duration<double>(Clock::now() - window_start).count();

    IdleCosts costs;
    for (std::size_t i = 0; i < members_.size(); ++i)
    {
        costs.member_cores += usage_after[i].cpu_seconds - usage_before[i].cpu_seconds;
        const double rss_mib = static_cast<double>(usage_after[i].rss_bytes) / (1024.0 * 1024.0);
        costs.rss_mib_mean += rss_mib / static_cast<double>(members_.size());
        costs.rss_mib_max = std::max(costs.rss_mib_max, rss_mib);
    }
    costs.member_cores /= seconds;
    // Per window as asked, whatever the few milliseconds the reading took beyond it.
    const double scale = std::chrono::duration<double>(window).count() / seconds;
    for (std::size_t i = 0; i < sent_after.size(); ++i)
    {
        const double hosts = static_cast<double>(sent_after.size());
        costs.packets_per_host += static_cast<double>(sent_after[i].packets - sent_before[i].packets) * scale / hosts;
        costs.bytes_per_host += static_cast<double>(sent_after[i].bytes - sent_before[i].bytes) * scale / hosts;
    }
    return costs;
}

std::vector<std::size_t> BridgedHostsBus::members_without_a_command_from_each_sender() const
{
    std::vector<std::size_t> missing;
    for (std::size_t i = 0; i < sources_heard_.size(); ++i)
    {
        if (sources_heard_[i].size() < sender_count)
        {
            missing.push_back(i);
        }
    }
    return missing;
}

std::size_t BridgedHostsBus::lines_containing(const std::string& text) const
{
    std::size_t count = 0;
    for (const auto* processes : {&members_, &senders_})
    {
        for (const auto& process : *processes)
        {
            count += static_cast<std::size_t>(std::count_if(process->lines().begin(), process->lines().end(),
                                                            [&](const std::string& line) {
                                                                return line.find(text) != std::string::npos;
                                                            }));
        }
    }
    return count;
}

std::vector<std::string> BridgedHostsBus::different_lines_containing(const std::string& text, std::size_t limit) const
{
    std::set<std::string> different;
    for (const auto* processes : {&members_, &senders_})
    {
        for (const auto& process : *processes)
        {
            for (const auto& line : process->lines())
            {
                if (different.size() < limit && line.find(text) != std::string::npos)
                {
                    different.insert(line);
                }
            }
        }
    }
    return {different.begin(), different.end()};
}

void BridgedHostsBus::stop()
{
    // All at once: one by one, each would wait for its participant's shutdown.
    for (const auto* processes : {&members_, &senders_})
    {
        for (const auto& process : *processes)
        {
            process->send_signal(SIGTERM);
        }
    }
    // Read meanwhile: a member leaving logs a line per participant it
    // unmatches, which would fill an unread pipe and hold it.
    const auto deadline = Clock::now() + 30s;
    const auto all_ended = [&] {
        for (const auto* processes : {&members_, &senders_})
        {
            for (const auto& process : *processes)
            {
                if (!process->wait_exit(0ms))
                {
                    return false;
                }
            }
        }
        return true;
    };
    while (!all_ended() && Clock::now() < deadline)
    {
        read_available();
        std::this_thread::sleep_for(20ms);
    }
    members_.clear();
    senders_.clear();
    servers_.clear();
}

}  // namespace moxel::harness
