// The protocol's messages as the bridge builds and reads them, without sockets.
#include "BridgeProtocol.h"
#include "WebSocketFrames.h"

#include <websocketpp/frame.hpp>

#include <gtest/gtest.h>

using namespace moxel::bridge;
using nlohmann::json;

namespace {

TEST(BridgeProtocol, MalformedTextFramesAreNamed)
{
    const struct
    {
        std::string frame;
        std::string fault;
    } cases[] = {
        {"{bad", "is not JSON"},
        {"", "is not JSON"},
        {"[1,2]", "not a JSON object"},
        {R"({"subscriptions":[]})", "no \"op\" string"},
        {R"({"op":7})", "no \"op\" string"},
        {R"({"op":"dance"})", "\"dance\" is not an op of the protocol"},
        {R"({"op":"getParameters","parameterNames":[]})", "\"getParameters\" is not served"},
        {R"({"op":"subscribe"})", "\"subscriptions\" is missing"},
        {R"({"op":"subscribe","subscriptions":{}})", "\"subscriptions\" is not an array"},
        {R"({"op":"subscribe","subscriptions":[3]})", "an element of \"subscriptions\" is not an object"},
        {R"({"op":"subscribe","subscriptions":[{"id":1}]})", "\"channelId\" is not a whole number"},
        {R"({"op":"subscribe","subscriptions":[{"id":-1,"channelId":1}]})", "\"id\" is not a whole number"},
        {R"({"op":"subscribe","subscriptions":[{"id":1.5,"channelId":1}]})", "\"id\" is not a whole number"},
        {R"({"op":"subscribe","subscriptions":[{"id":4294967296,"channelId":1}]})", "\"id\" is not a whole number"},
        {R"({"op":"subscribe","subscriptions":[{"id":1,"channelId":1},{"id":1,"channelId":2}]})",
         "subscription id 1 is given twice"},
        {R"({"op":"unsubscribe"})", "\"subscriptionIds\" is missing"},
        {R"({"op":"unsubscribe","subscriptionIds":["1"]})", "\"subscriptionIds\" is not a whole number"},
        {R"({"op":"advertise","channels":[{"id":1,"encoding":"cdr"}]})", "\"topic\" is missing"},
        {R"({"op":"advertise","channels":[{"id":1,"topic":5,"encoding":"cdr"}]})", "\"topic\" is not a string"},
        {R"({"op":"advertise","channels":[{"id":1,"topic":"Command"}]})", "\"encoding\" is missing"},
        {R"({"op":"unadvertise","channelIds":[true]})", "\"channelIds\" is not a whole number"},
    };
    for (const auto& c : cases)
    {
        ClientRequest request;
        const std::string fault = parse_client_text(c.frame, request);
        EXPECT_NE(fault.find(c.fault), std::string::npos) << c.frame << " gave \"" << fault << "\"";
    }
}

TEST(BridgeProtocol, WellFormedRequestsAreRead)
{
    ClientRequest request;
    ASSERT_EQ(parse_client_text(R"({"op":"subscribe","subscriptions":[{"id":0,"channelId":3},{"id":4294967295,"channelId":5}]})",
                                request),
              "");
    EXPECT_EQ(request.op, ClientRequest::Op::subscribe);
    ASSERT_EQ(request.subscriptions.size(), 2u);
    EXPECT_EQ(request.subscriptions[1].id, 4294967295u);
    EXPECT_EQ(request.subscriptions[1].channel_id, 5u);

    ASSERT_EQ(parse_client_text(R"({"op":"advertise","channels":[{"id":2,"topic":"Command","encoding":"cdr","schemaName":"moxel::BusMessage"}]})",
                                request),
              "");
    ASSERT_EQ(request.channels.size(), 1u);
    EXPECT_EQ(request.channels[0].topic, "Command");
    EXPECT_EQ(request.channels[0].schema_name, "moxel::BusMessage");

    const struct
    {
        std::string frame;
        ClientRequest::Op op;
        std::vector<uint32_t> ids;
    } others[] = {
        {R"({"op":"unsubscribe","subscriptionIds":[1,2]})", ClientRequest::Op::unsubscribe, {1, 2}},
        {R"({"op":"unadvertise","channelIds":[7]})", ClientRequest::Op::unadvertise, {7}},
        {R"({"op":"subscribeConnectionGraph"})", ClientRequest::Op::subscribe_graph, {}},
        {R"({"op":"unsubscribeConnectionGraph"})", ClientRequest::Op::unsubscribe_graph, {}},
    };
    for (const auto& c : others)
    {
        ASSERT_EQ(parse_client_text(c.frame, request), "") << c.frame;
        EXPECT_EQ(request.op, c.op) << c.frame;
        EXPECT_EQ(request.ids, c.ids) << c.frame;
    }
}

TEST(BridgeProtocol, BinaryFramesAreReadOrNamed)
{
    const struct
    {
        std::vector<uint8_t> frame;
        std::string fault;
    } cases[] = {
        {{}, "the binary frame is empty"},
        {{0x01, 0x02, 0x00}, "too short to hold a channel id"},
        {{0x02, 0, 0, 0, 0}, "service calls are not served"},
        {{0x09, 0, 0, 0, 0}, "opcode 9 is not one of the protocol"},
    };
    for (const auto& c : cases)
    {
        ClientMessage message;
        const std::string fault = parse_client_binary(c.frame.data(), c.frame.size(), message);
        EXPECT_NE(fault.find(c.fault), std::string::npos) << "gave \"" << fault << "\"";
    }
    const std::vector<uint8_t> frame{0x01, 0x04, 0x03, 0x02, 0x01, 0xaa, 0xbb};
    ClientMessage message;
    ASSERT_EQ(parse_client_binary(frame.data(), frame.size(), message), "");
    EXPECT_EQ(message.channel_id, 0x01020304u);
    ASSERT_EQ(message.length, 2u);
    EXPECT_EQ(message.payload[1], 0xbb);
}

TEST(BridgeProtocol, MessageDataFrameIsLittleEndian)
{
    const uint8_t payload[] = {0x00, 0x01, 0x00, 0x00, 0x42};
    const std::string frame = message_data_frame(0x0a0b0c0d, 0x0102030405060708ull, payload, sizeof payload);
    const std::string expected("\x01\x0d\x0c\x0b\x0a\x08\x07\x06\x05\x04\x03\x02\x01\x00\x01\x00\x00\x42", 18);
    EXPECT_EQ(frame, expected);
}

// Frames written by hand, back to back, read by websocketpp's own frame
// functions: the length's three encodings at their edges.
TEST(BridgeProtocol, MessageDataOnTheWireIsWholeWebSocketFrames)
{
    namespace frame = websocketpp::frame;
    const std::size_t lengths[] = {0, 125 - message_data_header_size, 126 - message_data_header_size,
                                   65535 - message_data_header_size, 65536 - message_data_header_size, 200000};
    std::string wire;
    std::size_t expected_size = 0;
    for (const std::size_t length : lengths)
    {
        const std::vector<uint8_t> payload(length, static_cast<uint8_t>(length));
        append_message_data_wire(wire, static_cast<uint32_t>(length), length * 3, payload.data(), payload.size());
        expected_size += message_data_wire_size(length);
        EXPECT_EQ(wire.size(), expected_size) << "after a payload of " << length;
    }
    std::size_t at = 0;
    for (const std::size_t length : lengths)
    {
        SCOPED_TRACE("a payload of " + std::to_string(length));
        ASSERT_LE(at + frame::BASIC_HEADER_LENGTH, wire.size());
        const frame::basic_header basic(static_cast<uint8_t>(wire[at]), static_cast<uint8_t>(wire[at + 1]));
        EXPECT_EQ(frame::get_opcode(basic), frame::opcode::binary);
        EXPECT_TRUE(frame::get_fin(basic));
        EXPECT_FALSE(frame::get_masked(basic));
        frame::extended_header extended;
        const std::size_t extended_length = frame::get_header_len(basic) - frame::BASIC_HEADER_LENGTH;
        std::copy_n(wire.data() + at + frame::BASIC_HEADER_LENGTH, extended_length, extended.bytes);
        const uint64_t size = frame::get_payload_size(basic, extended);
        ASSERT_EQ(size, message_data_header_size + length);
        at += frame::get_header_len(basic);
        const std::vector<uint8_t> payload(length, static_cast<uint8_t>(length));
        EXPECT_EQ(wire.substr(at, size), message_data_frame(static_cast<uint32_t>(length), length * 3, payload.data(),
                                                            payload.size()));
        at += size;
    }
    EXPECT_EQ(at, wire.size());
}

TEST(BridgeProtocol, ServerInfoOffersPublishingOnlyWhenAllowed)
{
    const json closed = server_info(false, {{"domain", "3"}}, "s1");
    EXPECT_EQ(closed["capabilities"], json::array({"connectionGraph"}));
    EXPECT_FALSE(closed.contains("supportedEncodings"));
    EXPECT_EQ(closed["metadata"]["domain"], "3");
    EXPECT_EQ(closed["name"], "moxel bridge");
    const json open = server_info(true, {}, "s1");
    EXPECT_EQ(open["capabilities"], json::array({"clientPublish", "connectionGraph"}));
    EXPECT_EQ(open["supportedEncodings"], json::array({"cdr"}));
}

TEST(BridgeProtocol, ChannelsAndGraphUpdates)
{
    const json advertised = advertise({{4, "Command"}}, "moxel::BusMessage", "module moxel {};");
    ASSERT_EQ(advertised["channels"].size(), 1u);
    EXPECT_EQ(advertised["channels"][0],
              (json{{"id", 4}, {"topic", "Command"}, {"encoding", "cdr"}, {"schemaName", "moxel::BusMessage"},
                    {"schema", "module moxel {};"}, {"schemaEncoding", "omgidl"}}));

    ConnectionGraph before;
    before.publishers["Command"] = {"Vesk_Service"};
    before.subscribers["Gone"] = {"Pold_Service"};
    ConnectionGraph now;
    now.publishers["Command"] = {"Vesk_Service"};
    now.subscribers["Command"] = {"Pold_Service"};
    const json update = connection_graph_update(now, before);
    EXPECT_EQ(update["publishedTopics"], json::parse(R"([{"name":"Command","publisherIds":["Vesk_Service"]}])"));
    EXPECT_EQ(update["subscribedTopics"], json::parse(R"([{"name":"Command","subscriberIds":["Pold_Service"]}])"));
    EXPECT_EQ(update["removedTopics"], json::array({"Gone"}));
}

}  // namespace
