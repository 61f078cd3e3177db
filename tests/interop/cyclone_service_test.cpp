// vesk_service (domain 0) and a Cyclone DDS member with Cyclone's own default
// writer QoS, on loopback.
#include "BusPeer.h"
#include "CycloneLoopback.h"

#include <gtest/gtest.h>

using namespace moxel_test;
using moxel::harness::cyclone_loopback;

namespace {

int cyclone_command(const std::string& hex)
{
    ChildProcess peer({program_path("cyclone_peer"), "send", "0", "Command", "Vesk_Service", hex, "default"}, false,
                      {cyclone_loopback});
    return peer.wait_exit(30s).value_or(-1);
}

TEST(CycloneService, ReportsACommandOfADefaultCycloneWriterExactlyOnce)
{
    auto service = start_vesk_service();
    ASSERT_EQ(cyclone_command("0102"), 0);
    ASSERT_TRUE(service->wait_for_line_containing("Data (2 bytes): 1, 2", 10s));
    // A second copy of the first through another reader would be reported
    // before the next message on the same one.
    ASSERT_EQ(cyclone_command("0A0B"), 0);
    ASSERT_TRUE(service->wait_for_line_containing("Data (2 bytes): A, B", 10s));
    const auto& lines = service->lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Command received from Cyclone_Peer to Vesk_Service"), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Data (2 bytes): 1, 2"), 1);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.find("cannot match writer") != std::string::npos; }),
              0);
}

}  // namespace
