#pragma once

#include "BridgedHosts.h"
#include "ProcessUsage.h"

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace moxel::harness {

/// How the members of a BridgedHostsBus find each other.
enum class HostsDiscovery
{
    multicast,       // config/multi-host-profile.xml
    servers,         // the redundant pair of discovery servers, on hosts 0 and 1
    server_1_alone,  // the pair's profile with server 0 never started
};

struct HostsBusOptions
{
    std::size_t members = 50;
    HostsDiscovery discovery = HostsDiscovery::multicast;
    bool secure = false;      // every client a member of a keystore made for the run
    std::string bin_dir;      // where moxel and vesk_service are
    std::string config_dir;   // the shipped profiles (config/)
    /// The profile of multicast discovery, when not the shipped one.
    std::string multicast_profile;
    /// Between the starts of two clients (0: all at once).
    std::chrono::milliseconds start_interval{0};
};

/// What the bus costs once it has matched and only its periodic senders
/// talk, over one window.
struct IdleCosts
{
    double member_cores = 0;       // the echo members' user and system time together, per second
    double packets_per_host = 0;   // sent on its link by a member's host, the mean
    double bytes_per_host = 0;
    double rss_mib_mean = 0;       // an echo member's resident memory at the window's end
    double rss_mib_max = 0;
};

/// The bus of a LAN at scale on BridgedHosts, every participant on a host of
/// its own: three periodic senders of commands, vesk_service on host 0 and a
/// `moxel send` on hosts 1 and 2 (one command a second each), host 3 for the
/// tools a test runs, and a `moxel echo` member on each host after, with
/// multicast discovery or through discovery servers, secure or not. It
/// reads every process's output (only when asked to: wait_for_full_match,
/// read_output_for, measure_idle) and keeps what the tests and the
/// benchmark judge: when every sender's writer and every member's reader
/// matched each other, the commands each member got, and the lines of note.
/// Not thread-safe: one thread drives it.
class BridgedHostsBus
{
public:
    static constexpr std::size_t sender_count = 3;
    /// The host of the first member (after the senders' and the tools').
    static constexpr std::size_t first_member_host = sender_count + 1;
    /// The senders' participant names, which are their sources too.
    static const std::array<std::string, sender_count>& sender_names();
    /// The participant name of member i (on host first_member_host + i).
    static std::string member_name(std::size_t i);

    /// Makes the hosts, the keystore of a secure bus and the discovery
    /// servers; starts no client yet.
    explicit BridgedHostsBus(const HostsBusOptions& options);
    ~BridgedHostsBus();

    BridgedHostsBus(const BridgedHostsBus&) = delete;
    BridgedHostsBus& operator=(const BridgedHostsBus&) = delete;

    /// "" when everything is up, else why not.
    const std::string& failure() const { return failure_; }

    const BridgedHosts& hosts() const { return hosts_; }
    /// The host where nothing runs but what a test starts there.
    const NamespaceHost& tool_host() const { return hosts_.host(sender_count); }

    /// Starts the senders and the members; the time origin of full_match_time.
    void start();

    /// Reads the output until every sender's writer on "Command" has matched
    /// every member's reader and each member's reader every sender's writer;
    /// false when `timeout` ran out first.
    bool wait_for_full_match(std::chrono::milliseconds timeout);

    /// From start() until the full match, once it came.
    std::optional<std::chrono::milliseconds> full_match_time() const { return full_match_time_; }

    /// When `fraction` (0 to 1) of the sender-member pairs had matched both
    /// ways, from start(); nullopt while fewer have. Shows whether a late full
    /// match is the whole bus being slow or a few pairs left behind.
    std::optional<std::chrono::milliseconds> pairs_matched_by(double fraction) const;

    /// What the echo members had used together when the full match came
    /// (their CPU time; the memory is left at 0).
    std::optional<ProcessUsage> member_usage_at_full_match() const { return usage_at_full_match_; }

    /// The UDP datagrams that the hosts have dropped so far, together, because
    /// a socket's receive buffer was full.
    uint64_t receive_buffer_drops() const;

    /// The pairs not matched yet, as "echo-7 and sender-1 (the sender's side)", at most `limit`.
    std::vector<std::string> unmatched_pairs(std::size_t limit) const;

    /// The lines of the first unmatched pair that name the other, and Fast
    /// DDS's lines, for a failure's message.
    std::vector<std::string> lines_of_first_unmatched_pair() const;

    /// Reads the output for `duration`.
    void read_output_for(std::chrono::milliseconds duration);

    /// Reads the output for `window` and measures what the bus costs meanwhile.
    IdleCosts measure_idle(std::chrono::seconds window);

    /// The members that have not yet had a command from every sender.
    std::vector<std::size_t> members_without_a_command_from_each_sender() const;

    /// How many lines of the members' and the senders' output read so far hold `text`.
    std::size_t lines_containing(const std::string& text) const;

    /// The different such lines, at most `limit`.
    std::vector<std::string> different_lines_containing(const std::string& text, std::size_t limit) const;

    std::size_t member_count() const { return members_.size(); }
    ChildProcess& member(std::size_t i) { return *members_.at(i); }

    /// The environment of another client of this bus called `name` (enrolled
    /// on a secure bus): its profile, a super client's with the servers
    /// when `sees_everyone` (moxel list).
    std::vector<std::string> client_env(const std::string& name, bool sees_everyone = false);

    /// Ends every client at once (SIGTERM), then waits a bounded time for them.
    void stop();

private:
    void start_servers();
    std::string enroll(const std::string& name);
    void read_available();
    void take_member_line(std::size_t member, const std::string& line);
    void take_sender_line(std::size_t sender, const std::string& line);
    void note_match(std::size_t member, std::size_t sender, bool senders_side, bool matched);
    /// The name of the participant with guid prefix `owner`, once its own
    /// output said so; else `owner` as it is.
    std::string named(const std::string& owner) const;
    static bool unnamed(const std::string& owner);
    void learn_name(const std::string& prefix, const std::string& name);

    HostsBusOptions options_;
    PrivateFolder folder_;
    BridgedHosts hosts_;
    std::string failure_;
    std::string member_profile_, super_client_profile_, keystore_;
    std::vector<std::unique_ptr<ChildProcess>> servers_;
    std::vector<std::unique_ptr<ChildProcess>> senders_;
    std::vector<std::unique_ptr<ChildProcess>> members_;
    std::chrono::steady_clock::time_point started_;
    // [member][sender]: the member's reader matched the sender's writer, and the other way round.
    std::vector<std::array<bool, sender_count>> member_side_, sender_side_;
    std::size_t pairs_matched_ = 0;
    // When each pair's two sides had first both matched, in that order.
    std::vector<std::chrono::milliseconds> pair_times_;
    std::optional<std::chrono::milliseconds> full_match_time_;
    std::optional<ProcessUsage> usage_at_full_match_;
    std::vector<std::set<std::string>> sources_heard_;
    std::map<std::string, std::string> names_by_prefix_;
    struct PendingLine
    {
        bool senders;  // a sender's line, else a member's
        std::size_t index;
        std::string line;
    };
    std::vector<PendingLine> pending_;
};

}  // namespace moxel::harness
