// A bus of fifty members (`moxel echo`), each on a host of its own
// (namespaces on one bridge that the test makes and removes;
// MOXEL_SCALE_HOSTS sets another number, up to 250), and three periodic
// senders on theirs (vesk_service and two `moxel send`s), as on a LAN: every
// sender's writer and every member's reader match each
// other, every member gets the senders' commands, `moxel list` sees them all,
// and a one-shot `moxel send` from a fresh member reaches them all; with
// multicast discovery, secure and not, through a redundant pair of discovery
// servers, and with one server of the pair down. Each case prints its
// figures: the time to the full match, and once it is idle what the members
// cost together in CPU, what a host sends, and a member's memory.
#include "BridgedHostsBus.h"
#include "BusPeer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

using namespace moxel_test;
using moxel::harness::BridgedHostsBus;
using moxel::harness::HostsDiscovery;

namespace {

constexpr std::size_t most_members = 250;
// Fast DDS 2.9.1 authenticates no more than 100 participants with one (docs/across-hosts.md).
constexpr std::size_t most_secure_participants = 100;

// MOXEL_SCALE_HOSTS (the members, a host each), else `fits_the_suite`.
std::size_t member_count(std::size_t fits_the_suite)
{
    const char* members = std::getenv("MOXEL_SCALE_HOSTS");
    if (members == nullptr || *members == '\0')
    {
        return fits_the_suite;
    }
    const std::size_t count = std::stoul(members);
    if (count < 1 || count > most_members)
    {
        throw std::invalid_argument("MOXEL_SCALE_HOSTS=" + std::string(members) +
                                    " is not a number of members from 1 to " + std::to_string(most_members));
    }
    return count;
}

struct ScaleCase
{
    const char* name;
    HostsDiscovery discovery;
    std::size_t members_in_the_suite = 50;
    bool secure = false;
    std::chrono::milliseconds start_interval{0};
};

void PrintTo(const ScaleCase& scale, std::ostream* out)
{
    *out << scale.name;
}

class Scale : public ::testing::TestWithParam<ScaleCase>
{
};

// Fast DDS's lines of note in the members' and the senders' output.
const std::vector<std::string> noted_lines{"lost (lease expired)", "has not authenticated",
                                           "Attempting to add existing", "Data received when NO readers are listening",
                                           "fastdds error"};

// How often each of them came, for the figures and a failure's message.
std::string noted_counts(const BridgedHostsBus& bus)
{
    std::string counts;
    for (const auto& noted : noted_lines)
    {
        counts += (counts.empty() ? "\"" : "; \"") + noted + "\" " + std::to_string(bus.lines_containing(noted));
    }
    for (const auto& line : bus.different_lines_containing("fastdds error", 3))
    {
        counts += "; " + line;
    }
    return counts;
}

TEST_P(Scale, EverySenderAndMemberMatchAndEveryMemberGetsTheCommands)
{
    if (const std::string reason = moxel::harness::namespace_hosts_unavailable(); !reason.empty())
    {
        GTEST_SKIP() << reason << "; the scale test is skipped";
    }
    const ScaleCase& scale = GetParam();
    const std::size_t members = member_count(scale.members_in_the_suite);
    if (scale.secure && members + BridgedHostsBus::sender_count > most_secure_participants)
    {
        GTEST_SKIP() << "a secure bus of " << members + BridgedHostsBus::sender_count
                     << " participants is beyond the " << most_secure_participants
                     << " that a secure participant of Fast DDS 2.9.1 authenticates";
    }
    moxel::harness::HostsBusOptions options;
    options.members = members;
    options.discovery = scale.discovery;
    options.secure = scale.secure;
    options.bin_dir = std::filesystem::path(program_path("moxel")).parent_path().string();
    options.config_dir = std::string(MOXEL_SOURCE_DIR) + "/config";
    options.start_interval = scale.start_interval;
    BridgedHostsBus bus(options);
    if (!bus.failure().empty())
    {
        GTEST_SKIP() << bus.failure() << "; the scale test is skipped";
    }

    bus.start();
    // A bound for a bus that does not match at all, far beyond what any size takes.
    ASSERT_TRUE(bus.wait_for_full_match(std::chrono::seconds(60 + members / 2)))
        << "not every sender and member matched; among those that did not: "
        << ::testing::PrintToString(bus.unmatched_pairs(10)) << "; the first pair's lines about each other: "
        << ::testing::PrintToString(bus.lines_of_first_unmatched_pair()) << "; " << noted_counts(bus);
    const uint64_t drops_by_full_match = bus.receive_buffer_drops();
    // Then the members find the rest of the bus (each other, with multicast;
    // at 250 members seconds after the senders) before the costs of an idle
    // bus are measured.
    bus.read_output_for(std::chrono::seconds(5 + members / 10));
    const auto idle = bus.measure_idle(10s);

    const auto commands_deadline = std::chrono::steady_clock::now() + 30s;
    while (!bus.members_without_a_command_from_each_sender().empty() &&
           std::chrono::steady_clock::now() < commands_deadline)
    {
        bus.read_output_for(200ms);
    }
    EXPECT_EQ(bus.members_without_a_command_from_each_sender(), std::vector<std::size_t>{})
        << "these members did not get a command from every sender";

    // moxel list on a host of its own sees the service's writer and every member
    // (it meets them all from scratch: under the sanitizers, on a busy host,
    // 3 s were too few with multicast).
    const ToolRun list = [&] {
        ChildProcess tool(bus.tool_host().command({program_path("moxel"), "list", "--duration", "10"}), true,
                          bus.client_env("lister", true));
        while (tool.read_line(20s))
        {
        }
        return ToolRun{tool.wait_exit(10s).value_or(-1), tool.lines()};
    }();
    EXPECT_EQ(list.exit_code, 0);
    EXPECT_TRUE(list.printed("writer  Vesk_Service")) << "moxel list did not show the service's writers";
    std::size_t listed = 0;
    for (const auto& line : list.lines)
    {
        if (line.rfind("participants on domain 0: ", 0) == 0)
        {
            listed = std::stoul(line.substr(std::string("participants on domain 0: ").size()));
        }
    }
    EXPECT_GE(listed, members + BridgedHostsBus::sender_count) << "moxel list did not see every member";

    // A one-shot send from a host of its own meets the bus from scratch as well:
    // it waits until discovery has settled and reaches every member and the
    // service, where its first match alone was the reader on its own host.
    const auto send_start = std::chrono::steady_clock::now();
    const std::size_t subscriptions = members + 1;
    const ToolRun send = [&] {
        ChildProcess tool(bus.tool_host().command({program_path("moxel"), "send", "Command", "--name", "one-shot",
                                                       "--source", "one-shot", "--dest", "Pold_Service", "--data",
                                                       "0102", "--expect", std::to_string(subscriptions),
                                                       "--duration", "30"}),
                          true, bus.client_env("one-shot"));
        while (tool.read_line(40s))
        {
            bus.read_output_for(0ms);
        }
        return ToolRun{tool.wait_exit(10s).value_or(-1), tool.lines()};
    }();
    const auto send_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - send_start).count();
    EXPECT_EQ(send.exit_code, 0) << ::testing::PrintToString(send.lines);
    const std::string reached = "to " + std::to_string(subscriptions) + " subscriptions on " +
                                std::to_string(subscriptions) + " participants, all acknowledged";
    EXPECT_TRUE(send.printed(reached)) << ::testing::PrintToString(send.lines);
    const std::string sent = echo_json("Command", "one-shot", "Pold_Service", "command", "", "", {0x01, 0x02});
    const auto sent_deadline = std::chrono::steady_clock::now() + 30s;
    for (std::size_t i = 0; i < bus.member_count(); ++i)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(sent_deadline - std::chrono::steady_clock::now());
        const auto& lines = bus.member(i).lines();
        EXPECT_TRUE(std::find(lines.begin(), lines.end(), sent) != lines.end() ||
                    bus.member(i).wait_for_line_containing(sent, std::max(left, std::chrono::milliseconds(1))))
            << BridgedHostsBus::member_name(i) << " did not get the send's command";
    }

    std::cout << "[ figures  ] " << scale.name << ", " << members << " members on hosts of their own: full match "
              << bus.full_match_time()->count() << " ms (half the sender-member pairs by "
              << bus.pairs_matched_by(0.5)->count() << " ms, 90 % by " << bus.pairs_matched_by(0.9)->count()
              << " ms, 99 % by " << bus.pairs_matched_by(0.99)->count() << " ms), " << drops_by_full_match
              << " datagrams dropped by then for a full receive buffer, the members had used "
              << bus.member_usage_at_full_match()->cpu_seconds << " s of CPU together ("
              << bus.member_usage_at_full_match()->system_seconds << " s in the kernel); idle, the " << members
              << " members " << idle.member_cores << " cores together, a host sends " << idle.packets_per_host
              << " packets (" << idle.bytes_per_host / 1e6 << " MB) per 10 s, a member's RSS " << idle.rss_mib_mean << " MiB (at most "
              << idle.rss_mib_max << "); moxel list saw " << listed << " participants; a one-shot moxel send took "
              << send_ms << " ms";
    std::cout << "; " << noted_counts(bus) << std::endl;
    bus.stop();
}

INSTANTIATE_TEST_SUITE_P(Discovery, Scale,
                         ::testing::Values(ScaleCase{"Simple", HostsDiscovery::multicast},
                                           // Secure participants started together can leave a pair
                                           // unauthenticated for good in Fast DDS 2.9.1, so they
                                           // all start 100 ms apart; their handshakes grow with the
                                           // cube of the members (50 members: 70 s), so 20 here
                                           // (docs/across-hosts.md).
                                           ScaleCase{"SimpleSecure", HostsDiscovery::multicast, 20, true, 100ms},
                                           ScaleCase{"Server", HostsDiscovery::servers},
                                           ScaleCase{"OneServerDown", HostsDiscovery::server_1_alone}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
