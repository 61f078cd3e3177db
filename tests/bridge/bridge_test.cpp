// moxel bridge as a process on a bus of its own, with the official Foxglove
// client (tests/bridge/node) as its clients: a client that stops reading,
// malformed frames, connections that come and go, origins and the page.
#include "BridgePeers.h"
#include "BusPeer.h"
#include "BusTest.h"
#include "NamespaceHost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <thread>

using namespace moxel_test;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

json report(BridgeClient& client, const std::string& topic)
{
    client.send({{"do", "report"}, {"topic", topic}});
    const auto tally = client.wait_for_event("tally", 10s);
    return tally ? *tally : json{{"count", -1}};
}

std::optional<json> status_containing(BridgeClient& client, int level, const std::string& text,
                                      std::chrono::milliseconds timeout)
{
    return client.wait_for(
        [&](const json& event) {
            return event.value("event", "") == "status" && event.value("level", -1) == level &&
                   event.value("message", "").find(text) != std::string::npos;
        },
        timeout);
}

// A client that stops reading while 10,000 messages a second flow for 3 s:
// the client that reads gets every one in order, the stalled one loses
// messages and is told so, and the bridge's memory stays near its queue bound.
TEST(BridgeFlow, AClientThatStopsReadingLosesMessagesAlone)
{
    constexpr std::size_t max_queue = 1u << 20;
    constexpr uint32_t rate = 10000;
    constexpr uint32_t flow = 3 * rate;
    const uint32_t domain = test_domain();
    auto bridge = start_bridge(domain, {"--max-queue", std::to_string(max_queue), "--topics", "Flow"});
    BridgeClient fast(bridge.url());
    BridgeClient slow(bridge.url());
    auto writer = make_client(domain, "Flow_Writer");
    writer->create_pub("Hidden");  // not one of --topics: never a channel
    writer->create_pub("Flow");
    ASSERT_TRUE(writer->wait_for_subscribers("Flow", 1, 20s)) << "the bridge did not subscribe to Flow";
    fast.send({{"do", "subscribe"}, {"topic", "Flow"}, {"tally", true}});
    slow.send({{"do", "subscribe"}, {"topic", "Flow"}, {"tally", true}});

    const std::vector<uint8_t> payload(1000, 0x5a);
    uint32_t index = 0;
    auto publish = [&] {
        const std::string aux1 = std::to_string(index++);
        writer->publish("Flow", "Flow_Writer", "Nobody", "telemetry", const_cast<uint8_t*>(payload.data()),
                        payload.size(), aux1, "");
    };
    // Until both take messages: then their subscriptions are in place.
    const Clock::time_point ready_by = Clock::now() + 20s;
    while ((report(fast, "Flow")["count"] < 1 || report(slow, "Flow")["count"] < 1) && Clock::now() < ready_by)
    {
        publish();
    }
    ASSERT_GE(report(slow, "Flow")["count"], 1) << "the clients got no message within 20 s";
    slow.send({{"do", "pause"}});
    slow.send({{"do", "mark"}, {"name", "paused"}});
    ASSERT_TRUE(slow.wait_for_event("mark", 10s));

    const int pid = bridge.process->pid();
    std::atomic<bool> flowing{true};
    std::atomic<uint64_t> largest_rss_kb{0};
    std::thread sampler([&] {
        while (flowing)
        {
            largest_rss_kb = std::max<uint64_t>(largest_rss_kb, process_status(pid, "VmRSS"));
            std::this_thread::sleep_for(50ms);  // the sampling period
        }
    });
    const Clock::time_point start = Clock::now();
    for (uint32_t i = 0; i < flow; ++i)
    {
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000000ull * i / rate));
        publish();
    }
    const double flow_s = std::chrono::duration<double>(Clock::now() - start).count();
    const uint32_t last = index - 1;

    json tally;
    const Clock::time_point deadline = Clock::now() + 30s;
    do
    {
        std::this_thread::sleep_for(100ms);  // the polling period
        tally = report(fast, "Flow");
    } while (tally.value("last", -1) != static_cast<int64_t>(last) && Clock::now() < deadline);
    flowing = false;
    sampler.join();

    EXPECT_LT(flow_s, 6.0) << "the stalled client slowed the publisher";
    EXPECT_EQ(tally["last"], last);
    EXPECT_EQ(tally["inOrder"], true);
    EXPECT_EQ(tally["count"], last - tally.value("first", 0) + 1) << tally.dump();
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed memory in quarantine: no measure there.
    const uint64_t bound_kb = (max_queue + 100u * 1024u * 1024u) / 1024u;
    EXPECT_LT(largest_rss_kb.load(), bound_kb) << "the bridge's RSS grew to " << largest_rss_kb << " kB";
#endif

    for (const auto& event : fast.events())
    {
        EXPECT_EQ(event.dump().find("\"Hidden\""), std::string::npos) << event.dump();
    }

    slow.send({{"do", "resume"}});
    EXPECT_TRUE(status_containing(slow, 1, "dropped", 20s)) << "the stalled client was not told of its losses";
    EXPECT_LT(report(slow, "Flow")["count"], tally["count"]);
}

// A message of the largest payload goes through a bridge whose queue bound
// is far smaller: the bound holds back a backlog, never one message.
TEST(BridgeFlow, TheLargestMessageGoesThroughTheSmallestQueue)
{
    const uint32_t domain = test_domain();
    auto bridge = start_bridge(domain, {"--max-queue", "65536"});
    BridgeClient client(bridge.url());
    auto writer = make_client(domain, "Large_Writer");
    writer->create_pub("Large");
    ASSERT_TRUE(writer->wait_for_subscribers("Large", 1, 20s));
    client.send({{"do", "subscribe"}, {"topic", "Large"}, {"tally", true}});
    ASSERT_TRUE(client.wait_for_event("subscribed", 20s));
    client.send({{"do", "mark"}, {"name", "subscribed"}});
    ASSERT_TRUE(client.wait_for_event("mark", 10s));

    std::vector<uint8_t> payload(Moxel::max_payload_size, 0x33);
    json tally = json::object();
    // Until the server holds the subscription, a message finds no one: send
    // again, each numbered, until one arrives.
    const Clock::time_point deadline = Clock::now() + 20s;
    for (uint32_t i = 0; tally.value("count", 0) == 0 && Clock::now() < deadline; ++i)
    {
        writer->publish("Large", "Large_Writer", "Nobody", "telemetry", payload.data(), payload.size(),
                        std::to_string(i), "");
        std::this_thread::sleep_for(100ms);  // the polling period
        tally = report(client, "Large");
    }
    ASSERT_GE(tally.value("count", 0), 1) << "no message of " << payload.size() << " bytes came through";
    EXPECT_EQ(tally.value("bytes", 0u), tally.value("count", 0u) * payload.size());
}

// Each malformed frame is answered with a status error naming its fault,
// and the connection goes on; the 20th closes it; the bridge serves on.
TEST(BridgeFrames, MalformedFramesAreAnsweredAndTheBridgeServesOn)
{
    const uint32_t domain = test_domain();
    auto bridge = start_bridge(domain, {"--allow-publish", "Flow"});
    BridgeClient client(bridge.url());
    ASSERT_TRUE(client.wait_for_event("serverInfo", 20s));
    client.send({{"do", "advertise"}, {"topic", "Flow"}});
    const auto advertised = client.wait_for_event("advertised", 10s);
    ASSERT_TRUE(advertised);
    char channel[16];
    std::snprintf(channel, sizeof channel, "01%02x000000", advertised->value("id", 0));

    const struct
    {
        json command;
        std::string fault;
    } cases[] = {
        {{{"do", "raw_text"}, {"text", "{bad"}}, "the text frame is not JSON"},
        {{{"do", "raw_text"}, {"text", R"({"op":"dance"})"}}, "\"dance\" is not an op of the protocol"},
        {{{"do", "raw_text"}, {"text", R"({"op":"subscribe"})"}}, "\"subscriptions\" is missing"},
        {{{"do", "raw_text"}, {"text", R"({"op":"subscribe","subscriptions":[{"id":1,"channelId":999}]})"}},
         "channel 999: no such channel is advertised"},
        {{{"do", "raw_binary"}, {"hex", "0107000000aabb"}}, "client channel 7, which this client never advertised"},
        {{{"do", "raw_binary"}, {"hex", "05"}}, "opcode 5 is not one of the protocol"},
        {{{"do", "raw_binary"}, {"hex", std::string(channel) + "00010000ffff"}},
         "the message on \"Flow\" is not one moxel::BusMessage in CDR"},
        {{{"do", "advertise"}, {"topic", "Elsewhere"}}, "publishing on \"Elsewhere\" is not allowed"},
    };
    for (const auto& c : cases)
    {
        client.send(c.command);
        EXPECT_TRUE(status_containing(client, 2, c.fault, 10s)) << c.command.dump() << ": no status error names \""
                                                                << c.fault << "\"";
    }
    client.send({{"do", "graph"}});
    EXPECT_TRUE(client.wait_for_event("graph", 10s)) << "the connection did not go on after its malformed frames";

    BridgeClient unruly(bridge.url());
    ASSERT_TRUE(unruly.wait_for_event("serverInfo", 20s));
    for (int i = 0; i < 20; ++i)
    {
        unruly.send({{"do", "raw_text"}, {"text", "not json"}});
    }
    const auto closed = unruly.wait_for_event("close", 20s);
    ASSERT_TRUE(closed) << "a client that sent 20 malformed frames was not closed";
    EXPECT_EQ(closed->value("code", 0), 1008);

    BridgeClient later(bridge.url());
    EXPECT_TRUE(later.wait_for_event("serverInfo", 20s)) << "the bridge did not serve a new client";
}

// A hundred connections one after the other leave no thread and no memory behind.
TEST(BridgeFrames, ConnectionsThatComeAndGoLeaveNothingBehind)
{
    auto bridge = start_bridge(test_domain());
    const int pid = bridge.process->pid();
    ASSERT_EQ(run_bridge_client({bridge.url(), "--cycles", "5"}, 30s).value("done", 0), 5);
    const uint64_t threads = process_status(pid, "Threads");
    [[maybe_unused]] const uint64_t rss_kb = process_status(pid, "VmRSS");
    const json cycles = run_bridge_client({bridge.url(), "--cycles", "100"}, 60s);
    EXPECT_EQ(cycles.value("done", 0), 100) << cycles.dump();
    EXPECT_LE(process_status(pid, "Threads"), threads);
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(process_status(pid, "VmRSS"), rss_kb + 20 * 1024);
#endif
}

// A page may connect only from the bridge's own origin and those named
// with --allow-origin; programs, which send no Origin, always may.
TEST(BridgeOrigins, OnlyTheBridgesOwnPageMayConnect)
{
    auto bridge = start_bridge(test_domain(), {"--allow-origin", "https://app.foxglove.dev"});
    const std::string port = std::to_string(bridge.port);
    const struct
    {
        std::string origin;
        bool accepted;
    } cases[] = {
        {"", true},
        {"http://127.0.0.1:" + port, true},
        {"http://localhost:" + port, true},
        {"https://app.foxglove.dev", true},
        {"http://app.foxglove.dev", false},
        {"http://evil.example", false},
        {"http://127.0.0.1:1", false},
        {"null", false},
    };
    for (const auto& c : cases)
    {
        BridgeClient client(bridge.url(), c.origin);
        const auto first = client.wait_for(
            [](const json& event) { return event["event"] == "serverInfo" || event["event"] == "close"; }, 20s);
        ASSERT_TRUE(first) << c.origin;
        EXPECT_EQ(first->value("event", ""), c.accepted ? "serverInfo" : "close") << "origin \"" << c.origin << "\"";
    }
}

// A bridge on every address lets its own page in wherever the page was
// opened (the Origin is the Host the browser sent, and that Host is an
// address or localhost), and no page of a name that resolves to it (DNS
// rebinding); each origin refused is named once on stderr with the option
// that lets it in.
TEST(BridgeOrigins, OnEveryAddressThePageIsLetInWhereverItIsOpened)
{
    auto bridge = start_bridge(test_domain(), {"--address", "0.0.0.0"});
    const std::string port = std::to_string(bridge.port);
    const struct
    {
        std::string connect_to;  // the address the client connects to
        std::string origin;
        std::string host;  // "": the one of connect_to
        bool accepted;
    } cases[] = {
        {"127.0.0.1", "http://127.0.0.1:" + port, "", true},
        {"127.0.0.2", "http://127.0.0.2:" + port, "", true},
        {"127.0.0.1", "http://localhost:" + port, "localhost:" + port, true},
        {"127.0.0.1", "http://127.0.0.2:" + port, "", false},
        {"127.0.0.1", "http://0.0.0.0:" + port, "", false},
        {"127.0.0.1", "http://evil.example:" + port, "evil.example:" + port, false},
        {"127.0.0.1", "http://evil.example:" + port, "evil.example:" + port, false},  // said once
        {"127.0.0.1", "http://other.example", "other.example", false},
    };
    for (const auto& c : cases)
    {
        BridgeClient client("ws://" + c.connect_to + ":" + port, c.origin, c.host);
        const auto first = client.wait_for(
            [](const json& event) { return event["event"] == "serverInfo" || event["event"] == "close"; }, 20s);
        ASSERT_TRUE(first) << c.origin;
        EXPECT_EQ(first->value("event", ""), c.accepted ? "serverInfo" : "close")
            << "origin \"" << c.origin << "\" to " << c.connect_to << " (Host \"" << c.host << "\")";
    }

    bridge.process->send_signal(SIGINT);
    ASSERT_TRUE(bridge.process->wait_for_line_containing("moxel bridge: stopped", 20s));
    std::map<std::string, int> refusals;
    for (const auto& line : bridge.process->lines())
    {
        if (const auto at = line.find("refused a connection from a page of "); at != std::string::npos)
        {
            const std::string origin = line.substr(at + 36, line.find(' ', at + 36) - at - 36);
            ++refusals[origin];
            EXPECT_NE(line.find("--allow-origin " + origin), std::string::npos) << line;
        }
    }
    EXPECT_EQ(refusals, (std::map<std::string, int>{{"http://127.0.0.2:" + port, 1},
                                                    {"http://0.0.0.0:" + port, 1},
                                                    {"http://evil.example:" + port, 1},
                                                    {"http://other.example", 1}}));
}

// Beyond --max-clients a connection is refused (503, naming the option),
// and once a client left there is room again.
TEST(BridgeLife, AConnectionBeyondMaxClientsIsRefused)
{
    auto bridge = start_bridge(test_domain(), {"--max-clients", "2"});
    auto first = std::make_unique<BridgeClient>(bridge.url());
    BridgeClient second(bridge.url());
    ASSERT_TRUE(first->wait_for_event("serverInfo", 20s));
    ASSERT_TRUE(second.wait_for_event("serverInfo", 20s));
    {
        BridgeClient third(bridge.url());
        const auto refused = third.wait_for(
            [](const json& event) { return event["event"] == "serverInfo" || event["event"] == "close"; }, 20s);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->value("event", ""), "close") << "a third client was served";
        const json answer = run_bridge_client({bridge.url(), "--get", "/"}, 20s);
        EXPECT_EQ(answer.value("status", 0), 200) << "the page is served all the same";
    }
    EXPECT_TRUE(bridge.process->wait_for_line_containing("2 clients are served already (--max-clients 2)", 20s));
    first.reset();
    BridgeClient later(bridge.url());
    const auto served = later.wait_for(
        [](const json& event) { return event["event"] == "serverInfo" || event["event"] == "close"; }, 20s);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->value("event", ""), "serverInfo") << "no room once a client left";
}

// A topic is a channel while some member has it, and comes back under the
// same id; the connection graph follows the members.
TEST(BridgeChannels, TopicsComeAndGoWithTheMembersThatHaveThem)
{
    const uint32_t domain = test_domain();
    auto bridge = start_bridge(domain);
    BridgeClient client(bridge.url());
    ASSERT_TRUE(client.wait_for_event("serverInfo", 20s));
    client.send({{"do", "graph"}});
    auto advertised_passing = [&] {
        return client.wait_for(
            [](const json& event) {
                return event["event"] == "advertise" && event["channels"].size() == 1 &&
                       event["channels"][0]["topic"] == "Passing";
            },
            20s);
    };

    auto writer = make_client(domain, "Passing_Writer");
    writer->create_pub("Passing");
    const auto first = advertised_passing();
    ASSERT_TRUE(first) << "the topic of a new writer was not advertised";
    const int id = (*first)["channels"][0]["id"];
    EXPECT_TRUE(client.wait_for(
        [](const json& event) {
            return event["event"] == "graph" && event["publishedTopics"].dump().find("Passing_Writer") != std::string::npos;
        },
        20s));

    writer.reset();
    const auto gone = client.wait_for_event("unadvertise", 20s);
    ASSERT_TRUE(gone) << "the topic of a writer that left was not unadvertised";
    EXPECT_EQ((*gone)["channelIds"], json::array({id}));
    EXPECT_TRUE(client.wait_for(
        [](const json& event) {
            return event["event"] == "graph" && event["removedTopics"] == json::array({"Passing"});
        },
        20s));

    writer = make_client(domain, "Passing_Writer");
    writer->create_pub("Passing");
    const auto again = advertised_passing();
    ASSERT_TRUE(again) << "the topic that came back was not advertised";
    EXPECT_EQ((*again)["channels"][0]["id"], id);
}

// SIGINT and SIGTERM end the bridge, each client told that it goes away.
TEST(BridgeLife, EndsOnASignalClosingItsClients)
{
    for (const int signal : {SIGINT, SIGTERM})
    {
        auto bridge = start_bridge(test_domain());
        BridgeClient client(bridge.url());
        ASSERT_TRUE(client.wait_for_event("serverInfo", 20s));
        bridge.process->send_signal(signal);
        const auto closed = client.wait_for_event("close", 20s);
        ASSERT_TRUE(closed) << "signal " << signal;
        EXPECT_EQ(closed->value("code", 0), 1001) << "signal " << signal;
        EXPECT_EQ(bridge.process->wait_exit(20s).value_or(-1), 0) << "signal " << signal;
    }
}

// Listening elsewhere than on 127.0.0.1 is said in one warning line, and
// the bridge's own page there may connect.
TEST(BridgeLife, AnotherAddressIsNamedInOneWarning)
{
    auto bridge = start_bridge(test_domain(), {"--address", "127.0.0.2", "--allow-publish", "Command"});
    ASSERT_EQ(bridge.host, "127.0.0.2");
    std::size_t warnings = 0;
    for (const auto& line : bridge.process->lines())
    {
        if (line.find("warning: listening on 127.0.0.2, not 127.0.0.1") != std::string::npos)
        {
            ++warnings;
            EXPECT_NE(line.find("can read the bus and write to it on the --allow-publish topics"), std::string::npos)
                << line;
        }
    }
    EXPECT_EQ(warnings, 1u);
    BridgeClient client(bridge.url(), "http://127.0.0.2:" + std::to_string(bridge.port));
    EXPECT_TRUE(client.wait_for_event("serverInfo", 20s));
}

// An address that is none, or a port in use, is named in one line.
TEST(BridgeLife, WhereItCannotListenIsNamed)
{
    const uint32_t domain = test_domain();
    auto bridge = start_bridge(domain);
    const std::string port = std::to_string(bridge.port);
    const struct
    {
        std::vector<std::string> args;
        int exit_code;
        std::string fault;
    } cases[] = {
        {{"--address", "nothost"}, 2, "moxel bridge: --address \"nothost\" is not an IP address"},
        {{"--port", port}, 1, "moxel bridge: cannot listen on 127.0.0.1 port " + port + ": "},
    };
    for (const auto& c : cases)
    {
        std::vector<std::string> args{"bridge", "--domain", std::to_string(domain)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun run = run_moxel(args);
        EXPECT_EQ(run.exit_code, c.exit_code) << c.fault;
        EXPECT_TRUE(run.printed(c.fault)) << "no line names \"" << c.fault << "\"";
    }
}

std::string page_type(const std::string& name)
{
    const std::string extension = std::filesystem::path(name).extension();
    return extension == ".html" ? "text/html" : extension == ".js" ? "text/javascript" : extension == ".css" ? "text/css" : "";
}

// Every file of the page folder, with its type; nothing outside it; and a
// bridge without a page folder says where it looked.
TEST(BridgePage, ServesThePageFolderAndNothingElse)
{
    auto bridge = start_bridge(test_domain());
    const std::string url = bridge.url();
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(MOXEL_PAGE_DIR))
    {
        if (!entry.is_regular_file())
        {
            continue;
        }
        ++files;
        const std::string name = entry.path().filename();
        const json got = run_bridge_client({url, "--get", "/" + name}, 20s);
        EXPECT_EQ(got.value("status", 0), 200) << name;
        EXPECT_EQ(got.value("length", 0u), entry.file_size()) << name;
        EXPECT_EQ(got.value("contentType", "").rfind(page_type(name), 0), 0u) << name << ": " << got.dump();
        // HEAD: the length GET gets, and no body.
        const json head = run_bridge_client({url, "--get", "/" + name, "--method", "HEAD"}, 20s);
        EXPECT_EQ(head.value("status", 0), 200) << name;
        EXPECT_EQ(head.value("contentLength", ""), std::to_string(entry.file_size())) << name << ": " << head.dump();
        EXPECT_EQ(head.value("length", 1u), 0u) << name;
    }
    EXPECT_GT(files, 0u) << "the build put no page into " << MOXEL_PAGE_DIR;
    const json index = run_bridge_client({url, "--get", "/"}, 20s);
    EXPECT_EQ(index.value("status", 0), 200);
    EXPECT_EQ(index.value("contentType", "").rfind("text/html", 0), 0u);

    for (const std::string path : {"/../CMakeLists.txt", "/../../../etc/passwd", "/..%2f..%2fetc%2fpasswd",
                                   "/nonexistent.js", "//etc/passwd", "/web/../index.html"})
    {
        EXPECT_EQ(run_bridge_client({url, "--get", path}, 20s).value("status", 0), 404) << path;
    }
    const json missing_head = run_bridge_client({url, "--get", "/nonexistent.js", "--method", "HEAD"}, 20s);
    EXPECT_EQ(missing_head.value("status", 0), 404);
    EXPECT_EQ(missing_head.value("length", 1u), 0u) << "a HEAD answer carried a body: " << missing_head.dump();
    EXPECT_NE(missing_head.value("contentLength", "0"), "0") << missing_head.dump();

    // The same program where no page folder lies next to it.
    moxel::harness::PrivateFolder folder;
    ASSERT_EQ(::mkdir(folder.file("bin").c_str(), 0700), 0);
    std::filesystem::copy_file(program_path("moxel"), folder.file("bin/moxel"));
    ::chmod(folder.file("bin/moxel").c_str(), 0700);
    ChildProcess bare({folder.file("bin/moxel"), "bridge", "--port", "0", "--domain", std::to_string(test_domain())},
                      true);
    std::string port;
    while (auto line = bare.read_line(20s))
    {
        if (const auto at = line->find("serving on ws://127.0.0.1:"); at != std::string::npos)
        {
            port = line->substr(at + 26, line->find(' ', at + 26) - at - 26);
            break;
        }
    }
    ASSERT_FALSE(port.empty()) << "the bridge without a page did not start";
    const json missing = run_bridge_client({"ws://127.0.0.1:" + port, "--get", "/"}, 20s);
    EXPECT_EQ(missing.value("status", 0), 404);
    EXPECT_NE(missing.value("body", "").find(folder.file("bin/../share/moxel/web")), std::string::npos)
        << missing.dump();
    BridgeClient client("ws://127.0.0.1:" + port);
    EXPECT_TRUE(client.wait_for_event("serverInfo", 20s)) << "without a page the WebSocket is served all the same";
}

}  // namespace
