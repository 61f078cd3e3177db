// A recording played into a bus with the service and a Cyclone DDS reader
// on it (domain 0, the service's).
#include "BusPeer.h"
#include "BusTest.h"
#include "NamespaceHost.h"
#include "RecordPeers.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <thread>

using namespace moxel_test;
using nlohmann::json;

namespace {

// Recorded on one bus (every topic, one appearing later), played into
// another: a Cyclone DDS reader gets every command as recorded, and the
// service reports each one addressed to it exactly once.
TEST(RecordAndPlay, CycloneReaderAndTheServiceGetWhatWasRecorded)
{
    constexpr uint32_t addressed = 10;
    const uint32_t domain = test_domain();
    moxel::harness::PrivateFolder folder;
    const std::string file = folder.file("replay.mcap");
    auto recorder = start_recorder(domain, {"--all", "-o", file}, 0);
    auto publisher = make_client(domain, "Pold_Service");
    publisher->create_pub("Command");
    ASSERT_TRUE(publisher->wait_for_subscribers("Command", 1, 20s));
    for (uint32_t i = 0; i < 2 * addressed; ++i)
    {
        auto data = index_bytes(i);
        publisher->publish("Command", "Pold_Service", i % 2 == 0 ? "Vesk_Service" : "Tarn_Service", "command",
                           data.data(), data.size(), std::to_string(i), "");
        std::this_thread::sleep_for(20ms);  // the recorded spacing
    }
    publisher->create_pub("Telemetry");
    ASSERT_TRUE(publisher->wait_for_subscribers("Telemetry", 1, 20s)) << "--all did not take the later topic";
    uint8_t reading = 7;
    publisher->publish("Telemetry", "Pold_Service", "Vesk_Service", "telemetry", &reading, 1, "", "");
    ASSERT_TRUE(publisher->wait_for_acknowledgments("Command", 10s));
    ASSERT_TRUE(publisher->wait_for_acknowledgments("Telemetry", 10s));
    ASSERT_EQ(stop_recorder(*recorder), 0);
    publisher.reset();

    const auto info = run_moxel({"info", file, "--json"});
    ASSERT_EQ(info.exit_code, 0);
    const json parsed = json::parse(info.lines.back());
    EXPECT_EQ(parsed["topics"]["Command"]["messages"], 2 * addressed);
    EXPECT_EQ(parsed["topics"]["Telemetry"]["messages"], 1u);

    auto service = start_vesk_service();
    // Transient-local: a reader that matches the player's writer only after
    // the writer matched it (discovery runs both ways, each in its own time)
    // still gets the first messages, from the writer's history.
    auto listener = cyclone({"listen", "0", "Command", "1000", "60", "transient-local"});
    ASSERT_TRUE(listener->wait_for_line_containing("listening", 10s));
    // Silent while it waits for both subscriptions, as long as discovery takes.
    const auto played = run_moxel({"play", file, "--domain", "0", "--topics", "Command", "--wait-subscribers", "2"},
                                  {}, discovery_bound);
    ASSERT_EQ(played.exit_code, 0) << (played.lines.empty() ? "" : played.lines.back());
    EXPECT_TRUE(played.printed("moxel play: 20 message(s) on 1 topic(s)"));
    EXPECT_TRUE(played.printed("timing error p50"));

    // The Cyclone reader also sees the service's own commands to Pold_Service.
    std::vector<std::string> got;
    while (got.size() < 2 * addressed)
    {
        const auto line = listener->read_line(20s);
        ASSERT_TRUE(line) << got.size() << " of " << 2 * addressed << " played commands reached the Cyclone reader";
        if (line->rfind("Pold_Service|", 0) == 0)
        {
            // The last field says how old the message was when the reader began.
            got.push_back(line->substr(0, line->rfind('|')));
        }
    }
    for (uint32_t i = 0; i < 2 * addressed; ++i)
    {
        EXPECT_EQ(got[i], std::string("Pold_Service|") + (i % 2 == 0 ? "Vesk_Service" : "Tarn_Service") +
                              "|command|" + std::to_string(i) + "||" + [&] {
                                  std::string out;
                                  for (const uint8_t byte : index_bytes(i))
                                  {
                                      char two[3];
                                      std::snprintf(two, sizeof two, "%02X", byte);
                                      out += two;
                                  }
                                  return out;
                              }());
    }

    // Each addressed command reported once: the last one's report, then
    // nothing more of them once the player's messages were all acknowledged.
    std::map<std::string, int> reported;
    const std::string last = "Data (4 bytes): 12, 0, 0, 0";
    bool last_seen = false;
    while (!last_seen)
    {
        const auto line = service->read_line(20s);
        ASSERT_TRUE(line) << "the service never reported the last addressed command";
        if (line->rfind("Data (4 bytes): ", 0) == 0)
        {
            ++reported[*line];
            last_seen = *line == last;
        }
    }
    ASSERT_EQ(reported.size(), addressed);
    for (const auto& [data, times] : reported)
    {
        EXPECT_EQ(times, 1) << data;
    }
}

}  // namespace
