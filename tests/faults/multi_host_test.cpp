// A bus across hosts: two network namespaces joined by a veth pair stand for
// two hosts, each with a /dev/shm of its own, so that the link is the only
// way between them; vesk_service runs in one and a peer in the other, both
// with the example multi-host profile. The namespaces are made and removed here.
#include "BusPeer.h"
#include "LinkHosts.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace moxel_test;

namespace {

const std::string profile = "FASTRTPS_DEFAULT_PROFILES_FILE=" MOXEL_SOURCE_DIR "/config/multi-host-profile.xml";

TEST(MultiHost, CommandsAndReportsCrossBetweenHostsWithTheMultiHostProfile)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "network namespaces need root; the multi-host test is skipped";
    }
    LinkHosts hosts(LinkHosts::Link::veth);
    if (!hosts.failure().empty())
    {
        GTEST_SKIP() << hosts.failure() << "; the multi-host test is skipped";
    }

    ChildProcess service(hosts.a().command({program_path("vesk_service")}), false, {profile});
    ASSERT_TRUE(service.wait_for_line_containing("participant settings of the default XML profile", 10s))
        << "the service did not take the multi-host profile";
    ASSERT_TRUE(service.wait_for_line_containing("moxel: subscription to \"Telemetry\" created", 10s));

    // Host B hears host A's commands...
    ChildProcess peer(hosts.b().command({program_path("moxel"), "echo", "Command", "--filter", "dest = 'Pold_Service'",
                                         "--count", "1", "--format", "json"}),
                      false, {profile});
    EXPECT_EQ(next_json_line(peer, 15s),
              echo_json("Command", "Vesk_Service", "Pold_Service", "command", "", "", {0x55, 0xAA, 0x55, 0xAA}));
    EXPECT_EQ(peer.wait_exit(10s), 0);

    // ...and host A reports what host B sends it.
    ChildProcess sender(hosts.b().command({program_path("moxel"), "send", "Command", "--source", "Pold_Service",
                                           "--dest", "Vesk_Service", "--data", "0BAD", "--wait-match", "15"}),
                        false, {profile});
    EXPECT_EQ(sender.wait_exit(30s), 0);
    EXPECT_TRUE(service.wait_for_line_containing("Command received from Pold_Service to Vesk_Service", 10s));
    EXPECT_TRUE(service.wait_for_line_containing("Data (2 bytes): B, AD", 5s));
}

}  // namespace
