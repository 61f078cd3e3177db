// Fifty hosts (namespaces on one bridge that the test makes and removes),
// two `moxel echo` members on each and vesk_service on the first: every
// member finds the service and gets a command from it, `moxel list` sees
// them all, and a one-shot `moxel send` from a fresh member reaches them all;
// once with multicast discovery, once through a redundant pair of discovery
// servers, and once with one server of the pair down.
#include "BridgedHosts.h"
#include "BusPeer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <iostream>

using namespace moxel_test;
using moxel::harness::BridgedHosts;

namespace {

constexpr std::size_t host_count = 50;
constexpr std::size_t members_per_host = 2;

struct ScaleCase
{
    const char* name;
    bool discovery_server;
    std::size_t first_server_id = 0;  // 1: server 0 of the pair is down
};

void PrintTo(const ScaleCase& scale, std::ostream* out)
{
    *out << scale.name;
}

class Scale : public ::testing::TestWithParam<ScaleCase>
{
protected:
    /// The example profile `name` under config/, for servers on hosts 0 and 1.
    std::string profile_for_hosts(const std::string& name)
    {
        const std::string path = folder_.file(name);
        EXPECT_TRUE(BridgedHosts::write_profile_for_servers_on_hosts_0_and_1(
            std::string(MOXEL_SOURCE_DIR) + "/config/" + name, path));
        return path;
    }

    moxel::harness::PrivateFolder folder_;
};

TEST_P(Scale, EveryMemberFindsTheServiceAndGetsACommand)
{
    if (const std::string reason = moxel::harness::namespace_hosts_unavailable(); !reason.empty())
    {
        GTEST_SKIP() << reason << "; the scale test is skipped";
    }
    const ScaleCase& scale = GetParam();
    const auto start = std::chrono::steady_clock::now();
    BridgedHosts hosts(host_count);
    if (!hosts.failure().empty())
    {
        GTEST_SKIP() << hosts.failure() << "; the scale test is skipped";
    }

    std::string member_profile = std::string(MOXEL_SOURCE_DIR) + "/config/multi-host-profile.xml";
    std::string list_profile = member_profile;
    std::vector<std::unique_ptr<ChildProcess>> servers;
    if (scale.discovery_server)
    {
        member_profile = profile_for_hosts("discovery-server-client-profile.xml");
        list_profile = profile_for_hosts("discovery-server-super-client-profile.xml");
        for (std::size_t id = scale.first_server_id; id < 2; ++id)
        {
            servers.push_back(std::make_unique<ChildProcess>(
                hosts.host(id).command({"/usr/bin/fast-discovery-server", "-i", std::to_string(id), "-l",
                                        BridgedHosts::address(id), "-p", "11811"}),
                true));
            ASSERT_TRUE(servers.back()->wait_for_line_containing("Server is running", 10s))
                << "discovery server " << id << " did not start";
        }
    }
    const std::vector<std::string> env{"FASTRTPS_DEFAULT_PROFILES_FILE=" + member_profile};

    // Its output to a file: nothing here reads it as it runs.
    const std::string service_output = folder_.file("service-output");
    ChildProcess service(hosts.host(0).command({program_path("vesk_service")}), true, env, service_output);

    std::vector<std::unique_ptr<ChildProcess>> members;
    for (std::size_t i = 0; i < host_count * members_per_host; ++i)
    {
        members.push_back(std::make_unique<ChildProcess>(
            hosts.host(i / members_per_host)
                .command({program_path("moxel"), "echo", "Command", "--format", "json", "--verbose", "--filter",
                          "dest = 'Pold_Service'"}),
            true, env));
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    const std::string command =
        echo_json("Command", "Vesk_Service", "Pold_Service", "command", "", "", {0x55, 0xAA, 0x55, 0xAA});
    for (std::size_t i = 0; i < members.size(); ++i)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const auto line = next_json_line(*members[i], std::max(left, std::chrono::milliseconds(1)));
        ASSERT_EQ(line, command) << "member " << i << " (host " << i / members_per_host << ") got no command";
        EXPECT_TRUE(std::any_of(members[i]->lines().begin(), members[i]->lines().end(), [](const std::string& l) {
            return l.find("participant \"Vesk_Service\" discovered") != std::string::npos;
        })) << "member " << i << " did not log the service as discovered";
    }
    const auto all_served = std::chrono::steady_clock::now();

    // moxel list on another host sees the service's writer and every member
    // (it meets all 101 from scratch: under the sanitizers, on a busy host,
    // 3 s were too few with multicast).
    const ToolRun list = [&] {
        ChildProcess tool(hosts.host(2).command({program_path("moxel"), "list", "--duration", "10"}), true,
                          {"FASTRTPS_DEFAULT_PROFILES_FILE=" + list_profile});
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
    EXPECT_GE(listed, members.size() + 1) << "moxel list did not see every member";

    // A one-shot send from another host meets the bus from scratch as well:
    // it waits until discovery has settled and reaches every member and the
    // service, where its first match alone was the reader on its own host.
    const auto send_start = std::chrono::steady_clock::now();
    const std::size_t subscriptions = members.size() + 1;
    const ToolRun send = [&] {
        ChildProcess tool(hosts.host(3).command({program_path("moxel"), "send", "Command", "--dest", "Pold_Service",
                                                 "--data", "0102", "--expect", std::to_string(subscriptions),
                                                 "--duration", "30"}),
                          true, env);
        while (tool.read_line(40s))
        {
        }
        return ToolRun{tool.wait_exit(10s).value_or(-1), tool.lines()};
    }();
    const auto send_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - send_start).count();
    EXPECT_EQ(send.exit_code, 0) << ::testing::PrintToString(send.lines);
    const std::string reached = "to " + std::to_string(subscriptions) + " subscriptions on " +
                                std::to_string(subscriptions) + " participants, all acknowledged";
    EXPECT_TRUE(send.printed(reached)) << ::testing::PrintToString(send.lines);
    // Among the service's commands, every 3 s.
    const std::string sent = echo_json("Command", "moxel", "Pold_Service", "command", "", "", {0x01, 0x02});
    const auto sent_deadline = std::chrono::steady_clock::now() + 30s;
    for (std::size_t i = 0; i < members.size(); ++i)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(sent_deadline - std::chrono::steady_clock::now());
        EXPECT_TRUE(members[i]->wait_for_line_containing(sent, std::max(left, std::chrono::milliseconds(1))))
            << "member " << i << " (host " << i / members_per_host << ") did not get the send's command";
    }

    // All at once: one by one, each would take its participant's shutdown.
    for (auto& member : members)
    {
        member->send_signal(SIGTERM);
    }
    std::cout << "[ figures  ] " << scale.name << ": " << host_count << " hosts, " << members.size()
              << " members and the service: all served "
              << std::chrono::duration_cast<std::chrono::milliseconds>(all_served - start).count()
              << " ms after the test began (hosts included); moxel list saw " << listed
              << " participants; a one-shot moxel send took " << send_ms << " ms: "
              << (send.lines.empty() ? std::string("(nothing)") : send.lines.back()) << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Discovery, Scale,
                         ::testing::Values(ScaleCase{"multicast discovery", false},
                                           ScaleCase{"discovery servers", true},
                                           ScaleCase{"discovery server 1 alone, 0 down", true, 1}),
                         [](const auto& info) {
                             return !info.param.discovery_server     ? "Simple"
                                    : info.param.first_server_id > 0 ? "OneServerDown"
                                                                     : "Server";
                         });

}  // namespace
