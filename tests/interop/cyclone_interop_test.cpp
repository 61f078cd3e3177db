// A Cyclone DDS member and the bus client on one domain, on loopback.
#include "BusPeer.h"
#include "BusTest.h"
#include "CycloneLoopback.h"

#include <gtest/gtest.h>

#include <thread>

using namespace moxel_test;
using moxel::harness::cyclone_loopback;

namespace {

std::unique_ptr<ChildProcess> cyclone(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{program_path("cyclone_peer")};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(argv, false, std::vector<std::string>{cyclone_loopback});
}

// `cyclone_peer send` to `dest`: `count` messages with `qos`, `interval_ms` apart.
int cyclone_send(uint32_t domain, const std::string& dest, const std::string& qos, int count = 1,
                 int interval_ms = 0)
{
    auto peer = cyclone({"send", std::to_string(domain), "Command", dest, "0102", qos, std::to_string(count),
                         std::to_string(interval_ms)});
    return peer->wait_exit(30s).value_or(-1);
}

std::size_t count_of(const std::vector<std::string>& lines, const std::string& text)
{
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
    }));
}

TEST(CycloneInterop, PlainVolatileCycloneReaderGetsMoxelMessagesFieldForField)
{
    const uint32_t domain = test_domain();
    auto peer = cyclone({"listen", std::to_string(domain), "Command", "1", "20"});
    ASSERT_TRUE(peer->wait_for_line_containing("listening", 10s));

    // A volatile reader only gets what is written after it matched the writer,
    // and the peer matches the sender's writer in its own time, maybe after
    // the sender matched the peer. So the sender repeats the message until the
    // peer has one, and is ended then. The departed peer stays matched until
    // its lease ends, so the sender waits only briefly for acknowledgments.
    ChildProcess sender({program_path("moxel"), "send", "Command", "--source", "Vesk_Service", "--dest",
                         "Pold_Service", "--data", "55AA55AA", "--aux1", "a1", "--aux2", "a2", "--count", "80",
                         "--interval", "0.25", "--wait-ack", "0.5", "--domain", std::to_string(domain)});
    EXPECT_EQ(peer->read_line(20s), "Vesk_Service|Pold_Service|command|a1|a2|55AA55AA");
    EXPECT_EQ(peer->wait_exit(10s), 0);
}

// Writers of another implementation with their own QoS: each reaches a
// filtered subscription, through a companion reader where the subscription's
// own transient-local reader cannot match it.
struct WriterQosCase
{
    std::string qos;
    /// A best-effort writer may lose what it sends before its reader is
    /// ready, so it sends again; reliable ones send once.
    int count;
};

void PrintTo(const WriterQosCase& c, std::ostream* out)
{
    *out << c.qos;
}

class CycloneWriter : public ::testing::TestWithParam<WriterQosCase>
{
};

TEST_P(CycloneWriter, ReachesAFilteredSubscription)
{
    const WriterQosCase& c = GetParam();
    const uint32_t domain = test_domain();
    LogRecord log;
    auto client = make_client(domain, "Vesk_Service", log.function());
    Inbox inbox;
    client->create_sub("Command", inbox.callback(), "dest = 'Vesk_Service'", {});
    for (const char* dest : {"Pold_Service", "Vesk_Service"})
    {
        ASSERT_EQ(cyclone_send(domain, dest, c.qos, c.count, 100), 0) << "sending to " << dest;
    }
    ASSERT_TRUE(inbox.wait_for(1, 10s)) << "nothing came from a " << c.qos << " writer";
    const auto messages = inbox.messages();
    if (c.count == 1)
    {
        ASSERT_EQ(messages.size(), 1u);
    }
    for (const auto& message : messages)
    {
        EXPECT_EQ(message.source, "Cyclone_Peer");
        EXPECT_EQ(message.dest, "Vesk_Service");
        EXPECT_EQ(message.data, (std::vector<uint8_t>{0x01, 0x02}));
    }
    const auto counts = client->subscription_counts("Command");
    EXPECT_EQ(counts.taken, counts.delivered + counts.dropped() + counts.pending);
    EXPECT_EQ(counts.malformed, 0u);
    EXPECT_TRUE(log.lines_with({"cannot match writer"}).empty()) << "a served writer was reported as incompatible";
    EXPECT_TRUE(log.lines_with({"malformed"}).empty());
}

INSTANTIATE_TEST_SUITE_P(Qos, CycloneWriter,
                         ::testing::Values(WriterQosCase{"default", 1}, WriterQosCase{"best-effort", 20},
                                           WriterQosCase{"transient-local", 1}, WriterQosCase{"xcdr1", 1}));

// Fast DDS 2.9.1 matches an XCDR2 writer with any reader, but announces no
// data representation for its readers, and Cyclone DDS matches an XCDR2
// writer only with readers that announce XCDR2: the writer never sends.
TEST(CycloneInterop, Xcdr2WriterIsNamedAsOneThatCannotReachTheSubscription)
{
    const uint32_t domain = test_domain();
    LogRecord log;
    auto client = make_client(domain, "Vesk_Service", log.function());
    Inbox inbox;
    client->create_sub("Command", inbox.callback(), "dest = 'Vesk_Service'", {});
    auto writer = cyclone({"send", std::to_string(domain), "Command", "Vesk_Service", "0102", "xcdr2"});
    EXPECT_TRUE(log.wait_for({"cannot receive writer", "DATA_REPRESENTATION XCDR2"}, 1, 10s))
        << "the XCDR2 writer was not named";
    const auto verbose = run_moxel({"list", "--duration", "1", "--qos", "--domain", std::to_string(domain)});
    EXPECT_TRUE(verbose.printed(": DATA_REPRESENTATION")) << "list --qos names no blocker";
    EXPECT_EQ(writer->wait_exit(15s), 1) << "the XCDR2 writer matched after all";
    EXPECT_TRUE(inbox.messages().empty());
}

TEST(CycloneInterop, MoxelWriterAfterACompanionGetsItsFirstMessageThroughOnce)
{
    const uint32_t domain = test_domain();
    auto echo = start_echo(domain, "Command", {"--filter", "dest = 'Vesk_Service'"});
    // A default Cyclone writer gives the subscription its volatile companion.
    ASSERT_EQ(cyclone_send(domain, "Vesk_Service", "default"), 0);
    ASSERT_TRUE(echo->wait_for_line_containing("\"source\":\"Cyclone_Peer\"", 10s));
    ASSERT_TRUE(count_of(echo->lines(), "added a volatile companion reader") == 1u);

    // A new Moxel writer writes the instant it exists: its writer matches the
    // companion too, and the message must still come exactly once.
    auto publisher = make_client(domain, "bus-test-publisher");
    publisher->create_pub("Command");
    uint8_t first = 0x11;
    publisher->publish("Command", "Pold_Service", "Vesk_Service", "command", &first, 1, "first", "");
    ASSERT_TRUE(echo->wait_for_line_containing("\"aux1\":\"first\"", 10s));

    // A copy of it through the companion would come before what the companion
    // gets next.
    ASSERT_EQ(cyclone_send(domain, "Vesk_Service", "default"), 0);
    ASSERT_TRUE(echo->wait_for_line_containing("\"source\":\"Cyclone_Peer\"", 10s));
    EXPECT_EQ(count_of(echo->lines(), "\"aux1\":\"first\""), 1u);
    EXPECT_EQ(count_of(echo->lines(), "\"source\":\"Cyclone_Peer\""), 2u);

    // The companion is shown as part of its subscription, and counted once.
    const auto plain = run_moxel({"list", "--duration", "1", "--domain", std::to_string(domain)});
    const auto verbose = run_moxel({"list", "--duration", "1", "--qos", "--domain", std::to_string(domain)});
    EXPECT_EQ(count_of(plain.lines, "  reader  moxel-echo"), 1u);
    EXPECT_EQ(count_of(verbose.lines, "reliable, volatile, keep-all,1000 (companion reader)"), 1u);
    EXPECT_EQ(count_of(verbose.lines, "reliable, transient-local, keep-all,1000"), 2u) << "the echo's and the writer's";
    EXPECT_TRUE(publisher->wait_for_subscribers("Command", 1, 1s));
}

TEST(CycloneInterop, ListQosShowsEachEndpointsQosAndWhatStopsAPair)
{
    const uint32_t domain = test_domain();
    // Two members of another implementation that cannot match: a volatile
    // writer (Cyclone's default) and a transient-local reader.
    auto reader = cyclone({"listen", std::to_string(domain), "Command", "1", "20", "transient-local"});
    ASSERT_TRUE(reader->wait_for_line_containing("listening", 10s));
    auto writer = cyclone({"send", std::to_string(domain), "Command", "Vesk_Service", "01", "default"});

    const auto list = run_moxel({"list", "--duration", "2", "--qos", "--domain", std::to_string(domain)});
    EXPECT_TRUE(list.printed("reliable, volatile, history not announced"));
    EXPECT_TRUE(list.printed("reliable, transient-local, history not announced"));
    EXPECT_TRUE(list.printed("  cannot match: writer of (no name)")) << "no pair marked";
    EXPECT_TRUE(list.printed(": DURABILITY"));
    const auto plain = run_moxel({"list", "--duration", "1", "--domain", std::to_string(domain)});
    EXPECT_FALSE(plain.printed("cannot match"));
}

TEST(CycloneInterop, LateTransientLocalReaderGetsNothingOlderThanTheWindow)
{
    const uint32_t domain = test_domain();
    auto publisher = make_client(domain, "bus-test-publisher");
    publisher->create_pub("Command");
    std::atomic<bool> done{false};
    // 20 messages/s for 2.5 s before the reader joins, and on while it reads.
    Background stream([&] {
        for (uint32_t i = 0; i < 200 && !done; ++i)
        {
            publisher->publish("Command", "Pold_Service", "Cyclone_Peer", "command", &i, sizeof i, "", "");
            std::this_thread::sleep_for(50ms);
        }
    });
    std::this_thread::sleep_for(2500ms);
    auto reader = cyclone({"listen", std::to_string(domain), "Command", "30", "20", "transient-local"});
    ASSERT_TRUE(reader->wait_for_line_containing("listening", 10s));
    int oldest_ms = 0;
    for (int i = 0; i < 30; ++i)
    {
        const auto line = reader->read_line(10s);
        ASSERT_TRUE(line) << "message " << i << " of 30 did not come";
        oldest_ms = std::max(oldest_ms, std::stoi(line->substr(line->rfind('|') + 1)));
    }
    done = true;
    EXPECT_EQ(stream.finish(), "");
    // Ages are taken at the moment the reader was created.
    EXPECT_LE(oldest_ms, 1000) << "the late reader got a message published " << oldest_ms << " ms before it joined";
}

}  // namespace
