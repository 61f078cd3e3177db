// A bus across hosts: two network namespaces joined by a veth pair stand for
// two hosts; vesk_service runs in one and a peer in the other, both with the
// example multi-host profile. The namespaces are made and removed here.
#include "BusPeer.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace moxel_test;

namespace {

const std::string ip_tool = "/usr/sbin/ip";

// Runs `ip` with `args`; true when it exits with 0.
bool ip(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{ip_tool};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, 10s).exit_code == 0;
}

/// Two namespaces, "hosts" A (10.213.7.1) and B (10.213.7.2), on one veth link.
class TwoHosts
{
public:
    TwoHosts()
        : host_a_("moxel-test-a-" + std::to_string(getpid()))
        , host_b_("moxel-test-b-" + std::to_string(getpid()))
    {
        const std::string link_a = "mxa" + std::to_string(getpid() % 100000);
        const std::string link_b = "mxb" + std::to_string(getpid() % 100000);
        ready_ = ip({"netns", "add", host_a_}) && ip({"netns", "add", host_b_}) &&
                 ip({"link", "add", link_a, "netns", host_a_, "type", "veth", "peer", "name", link_b, "netns", host_b_});
        for (const auto& [host, link, address] :
             {std::tuple{host_a_, link_a, "10.213.7.1/24"}, std::tuple{host_b_, link_b, "10.213.7.2/24"}})
        {
            ready_ = ready_ && ip({"-n", host, "link", "set", "lo", "up"}) &&
                     ip({"-n", host, "addr", "add", address, "dev", link}) &&
                     ip({"-n", host, "link", "set", link, "up", "multicast", "on"}) &&
                     // Discovery's multicast leaves through the link, as on a LAN.
                     ip({"-n", host, "route", "add", "224.0.0.0/4", "dev", link});
        }
    }

    ~TwoHosts()
    {
        // Deleting a namespace removes its end of the veth pair, and with it the other.
        ip({"netns", "del", host_a_});
        ip({"netns", "del", host_b_});
    }

    bool ready() const { return ready_; }

    /// `argv` run inside host A or B, with the multi-host profile.
    std::vector<std::string> in_host(bool a, std::vector<std::string> argv) const
    {
        argv.insert(argv.begin(), {ip_tool, "netns", "exec", a ? host_a_ : host_b_});
        return argv;
    }

private:
    std::string host_a_, host_b_;
    bool ready_ = false;
};

const std::string profile = "FASTRTPS_DEFAULT_PROFILES_FILE=" MOXEL_SOURCE_DIR "/config/multi-host-profile.xml";

TEST(MultiHost, CommandsAndReportsCrossBetweenHostsWithTheMultiHostProfile)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "network namespaces need root; the multi-host test is skipped";
    }
    TwoHosts hosts;
    if (!hosts.ready())
    {
        GTEST_SKIP() << "network namespaces with a veth pair could not be made here; the multi-host test is skipped";
    }

    ChildProcess service(hosts.in_host(true, {program_path("vesk_service")}), false, {profile});
    ASSERT_TRUE(service.wait_for_line_containing("participant settings of the default XML profile", 10s))
        << "the service did not take the multi-host profile";
    ASSERT_TRUE(service.wait_for_line_containing("moxel: subscription to \"Telemetry\" created", 10s));

    // Host B hears host A's commands...
    ChildProcess peer(hosts.in_host(false, {program_path("moxel"), "echo", "Command", "--filter",
                                            "dest = 'Pold_Service'", "--count", "1", "--format", "json"}),
                      false, {profile});
    EXPECT_EQ(next_json_line(peer, 15s),
              echo_json("Command", "Vesk_Service", "Pold_Service", "command", "", "", {0x55, 0xAA, 0x55, 0xAA}));
    EXPECT_EQ(peer.wait_exit(10s), 0);

    // ...and host A reports what host B sends it.
    ChildProcess sender(hosts.in_host(false, {program_path("moxel"), "send", "Command", "--source", "Pold_Service",
                                              "--dest", "Vesk_Service", "--data", "0BAD", "--wait-match", "15"}),
                        false, {profile});
    EXPECT_EQ(sender.wait_exit(30s), 0);
    EXPECT_TRUE(service.wait_for_line_containing("Command received from Pold_Service to Vesk_Service", 10s));
    EXPECT_TRUE(service.wait_for_line_containing("Data (2 bytes): B, AD", 5s));
}

}  // namespace
