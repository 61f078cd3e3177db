// moxel bridge on the service's bus (domain 0) with the official Foxglove
// client: the channels, the service's commands and a Cyclone DDS writer's
// messages decoded from the advertised schema, the connection graph, and
// publishing allowed on one topic and refused on another.
#include "BridgePeers.h"
#include "BusPeer.h"
#include "BusTest.h"
#include "CycloneLoopback.h"

#include <gtest/gtest.h>

#include <set>

using namespace moxel_test;
using nlohmann::json;

namespace {

bool lists(const json& entries, const std::string& topic, const std::string& key, const std::string& member)
{
    for (const auto& entry : entries)
    {
        if (entry["name"] == topic)
        {
            for (const auto& id : entry[key])
            {
                if (id == member)
                {
                    return true;
                }
            }
        }
    }
    return false;
}

// What the bridge said to `client` in status events so far (drops for a
// client that did not keep up among them): a lost message was dropped by
// the bridge, by design, or is a fault.
std::string statuses(const BridgeClient& client)
{
    std::string said;
    for (const auto& event : client.events())
    {
        if (event["event"] == "status")
        {
            said += "\n  status: " + event.value("message", "");
        }
    }
    return said.empty() ? " (the bridge said nothing to the client)" : said;
}

json bridge_message(const std::string& dest, const std::string& data)
{
    return {{"source", "Bridge_Client"}, {"dest", dest}, {"type", "command"}, {"aux1", ""}, {"aux2", ""}, {"data", data}};
}

TEST(BridgeService, TheOfficialClientReadsAndWritesTheServicesBus)
{
    auto service = start_vesk_service();
    // Anything that leaks onto the refused topic shows here.
    auto watcher = start_echo(0, "Telemetry", {"--filter", "source = 'Bridge_Client'"});
    auto bridge = start_bridge(0, {"--allow-publish", "Command"});
    BridgeClient client(bridge.url());

    const auto info = client.wait_for_event("serverInfo", 20s);
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)["name"], "moxel bridge");
    EXPECT_EQ((*info)["capabilities"], json::array({"clientPublish", "connectionGraph"}));
    EXPECT_EQ((*info)["supportedEncodings"], json::array({"cdr"}));
    EXPECT_EQ((*info)["metadata"]["domain"], "0");
    EXPECT_FALSE((*info).value("sessionId", "").empty());

    std::set<std::string> topics;
    while (topics.count("Command") == 0 || topics.count("Telemetry") == 0)
    {
        const auto advertised = client.wait_for_event("advertise", 20s);
        ASSERT_TRUE(advertised) << "the channels of Command and Telemetry were not advertised";
        for (const auto& channel : (*advertised)["channels"])
        {
            topics.insert(channel["topic"].get<std::string>());
            EXPECT_EQ(channel["encoding"], "cdr");
            EXPECT_EQ(channel["schemaName"], "moxel::BusMessage");
            EXPECT_EQ(channel["schemaEncoding"], "omgidl");
            EXPECT_EQ(channel["schemaParses"], true) << "the advertised IDL does not parse";
        }
    }

    client.send({{"do", "graph"}});
    EXPECT_TRUE(client.wait_for(
        [](const json& event) {
            return event["event"] == "graph" &&
                   lists(event["publishedTopics"], "Command", "publisherIds", "Vesk_Service") &&
                   lists(event["subscribedTopics"], "Telemetry", "subscriberIds", "Vesk_Service");
        },
        20s))
        << "the connection graph does not show the service's writer and reader";

    client.send({{"do", "subscribe"}, {"topic", "Command"}});
    const auto periodic = client.wait_for(
        [](const json& event) {
            return event["event"] == "message" && event["source"] == "Vesk_Service" && event["dest"] == "Pold_Service";
        },
        20s);
    ASSERT_TRUE(periodic) << "the service's periodic command did not come through the bridge";
    EXPECT_EQ(periodic->value("data", "").size(), 8u) << "not a 4-byte command: " << periodic->dump();

    // Once the service's reader and the bridge's have matched: the first
    // alone would let the writer start before the bridge can take its messages.
    ChildProcess sender({program_path("cyclone_peer"), "send", "0", "Command", "Tarn_Service", "0102", "transient-local",
                         "1000", "0", "2"},
                        false, {moxel::harness::cyclone_loopback});
    ASSERT_EQ(sender.wait_exit(60s).value_or(-1), 0);
    for (int i = 0; i < 1000; ++i)
    {
        const auto message = client.wait_for(
            [](const json& event) { return event["event"] == "message" && event["source"] == "Cyclone_Peer"; }, 20s);
        ASSERT_TRUE(message) << "the Cyclone writer's message " << i << " did not come" << statuses(client);
        ASSERT_EQ(message->value("aux1", ""), std::to_string(i)) << "out of order or lost" << statuses(client);
        ASSERT_EQ(message->value("data", ""), "0102");
        ASSERT_EQ(message->value("dest", ""), "Tarn_Service");
    }

    client.send({{"do", "advertise"}, {"topic", "Command"}});
    client.send({{"do", "publish"}, {"topic", "Command"}, {"message", bridge_message("Vesk_Service", "0a0b0c")}});
    ASSERT_TRUE(service->wait_for_line_containing("Command received from Bridge_Client to Vesk_Service", 20s));
    auto line = service->read_line(5s);
    EXPECT_EQ(line.value_or(""), "Type: command");
    line = service->read_line(5s);
    EXPECT_EQ(line.value_or(""), "Data (3 bytes): A, B, C");
    // A second message from the same writer: a copy of the first would come before it.
    client.send({{"do", "publish"}, {"topic", "Command"}, {"message", bridge_message("Vesk_Service", "0d")}});
    ASSERT_TRUE(service->wait_for_line_containing("Command received from Bridge_Client to Vesk_Service", 20s));
    ASSERT_TRUE(service->wait_for_line_containing("Data (", 5s));
    EXPECT_EQ(service->lines().back(), "Data (1 bytes): D") << "the first message was reported twice";

    client.send({{"do", "advertise"}, {"topic", "Telemetry"}});
    const auto refused = client.wait_for(
        [](const json& event) { return event["event"] == "status" && event["level"] == 2; }, 10s);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->value("message", "").find("\"Telemetry\""), std::string::npos) << refused->dump();
    client.send({{"do", "publish"}, {"topic", "Telemetry"}, {"message", bridge_message("Vesk_Service", "0e")}});
    const auto again = client.wait_for(
        [](const json& event) { return event["event"] == "status" && event["level"] == 2; }, 10s);
    ASSERT_TRUE(again);
    EXPECT_NE(again->value("message", "").find("\"Telemetry\""), std::string::npos) << again->dump();
    EXPECT_FALSE(next_json_line(*watcher, 3s)) << "a refused message reached the bus";
}

}  // namespace
