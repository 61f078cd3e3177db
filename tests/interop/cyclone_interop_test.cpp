// A Cyclone DDS member and the bus client on one domain, on loopback.
#include "BusPeer.h"
#include "BusTest.h"
#include "CycloneLoopback.h"

#include <gtest/gtest.h>

using namespace moxel_test;
using moxel_harness::cyclone_loopback;

namespace {

TEST(CycloneInterop, PlainVolatileCycloneReaderGetsMoxelMessagesFieldForField)
{
    const uint32_t domain = test_domain();
    ChildProcess peer({program_path("cyclone_peer"), "listen", std::to_string(domain), "Command", "1", "20"},
                      false, {cyclone_loopback});
    ASSERT_TRUE(peer.wait_for_line_containing("listening", 10s));

    // A volatile reader only gets what is written after it matched the writer,
    // and the peer matches the sender's writer in its own time, maybe after
    // the sender matched the peer. So the sender repeats the message until the
    // peer has one, and is ended then. The departed peer stays matched until
    // its lease ends, so the sender waits only briefly for acknowledgments.
    ChildProcess sender({program_path("moxel"), "send", "Command", "--source", "Vesk_Service", "--dest",
                         "Pold_Service", "--data", "55AA55AA", "--aux1", "a1", "--aux2", "a2", "--count", "80",
                         "--interval", "0.25", "--wait-ack", "0.5", "--domain", std::to_string(domain)});
    EXPECT_EQ(peer.read_line(20s), "Vesk_Service|Pold_Service|command|a1|a2|55AA55AA");
    EXPECT_EQ(peer.wait_exit(10s), 0);
}

TEST(CycloneInterop, CycloneWriterReachesAFilteredSubscription)
{
    const uint32_t domain = test_domain();
    auto client = make_client(domain, "Vesk_Service");
    Inbox inbox;
    client->create_sub("Command", inbox.callback(), "dest = 'Vesk_Service'", {});
    for (const char* dest : {"Pold_Service", "Vesk_Service"})
    {
        ChildProcess peer({program_path("cyclone_peer"), "send", std::to_string(domain), "Command", dest,
                           "0102"},
                          false, {cyclone_loopback});
        ASSERT_EQ(peer.wait_exit(30s), 0) << "sending to " << dest;
    }
    ASSERT_TRUE(inbox.wait_for(1, 10s));
    const auto messages = inbox.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].source, "Cyclone_Peer");
    EXPECT_EQ(messages[0].dest, "Vesk_Service");
    EXPECT_EQ(messages[0].data, (std::vector<uint8_t>{0x01, 0x02}));
}

}  // namespace
