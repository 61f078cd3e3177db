// The player in process: recordings written for the test, played into a
// stand-in of the bus that records what was published.
#include "BusStandIn.h"
#include "NamespaceHost.h"

#include "Player.h"

#include "moxel/Moxel.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

using moxel::record::McapWriter;
using moxel::record::Player;
using moxel::record::PlaySettings;
using moxel::record::PlaySummary;
using moxel::record::WriterOptions;
using namespace moxel_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t second = 1000000000;

/// One message of a recording: what it holds and when it was logged.
struct Recorded
{
    Message message;
    uint64_t log_time;
    /// Bytes recorded instead of the message's (for bytes that are not one).
    std::vector<uint8_t> bytes = {};
};

Recorded at(uint64_t log_time, const std::string& topic, const std::string& aux1, std::vector<uint8_t> data = {1})
{
    return {Message{topic, "S", "D", "command", aux1, "a2", std::move(data)}, log_time};
}

/// Writes `messages` as a recording at `path`, a channel per topic.
std::string write_file(const std::string& path, const std::vector<Recorded>& messages)
{
    McapWriter writer(path, WriterOptions{});
    const uint16_t schema = writer.add_schema(Moxel::wire_type_name, "omgidl", "");
    std::map<std::string, uint16_t> channels;
    uint32_t sequence = 0;
    for (const Recorded& recorded : messages)
    {
        const auto channel = channels.find(recorded.message.topic);
        moxel::record::Message record;
        record.channel_id = channel != channels.end()
                                ? channel->second
                                : (channels[recorded.message.topic] =
                                       writer.add_channel(schema, recorded.message.topic, "cdr"));
        record.sequence = ++sequence;
        record.log_time = record.publish_time = recorded.log_time;
        record.data = recorded.bytes.empty() ? wire_bytes(recorded.message) : recorded.bytes;
        writer.write(record);
    }
    writer.finish();
    return path;
}

/// What a play of `settings` published, and its summary.
struct Played
{
    std::vector<Message> published;
    PlaySummary summary;
    std::vector<std::string> told;
};

class PlayerTest : public testing::Test
{
protected:
    Played play(const std::vector<Recorded>& messages, PlaySettings settings = {})
    {
        settings.file = write_file(folder_.file("play.mcap"), messages);
        Played played;
        Player player(bus_, settings, stop_, [&](const std::string& line) { played.told.push_back(line); });
        played.summary = player.play(UINT64_MAX);
        played.published = bus_.published();
        return played;
    }

    moxel::harness::PrivateFolder folder_;
    RecordingBus bus_;
    TestStop stop_;
};

std::vector<std::string> aux1_of(const std::vector<Message>& messages)
{
    std::vector<std::string> texts;
    for (const Message& message : messages)
    {
        texts.push_back(message.aux1);
    }
    return texts;
}

// Each message with its topic and every field, in the order recorded; a
// topic's publisher made before its first message; each topic's
// acknowledgments waited for at the end.
TEST_F(PlayerTest, PublishesEachMessageWithItsFieldsInOrder)
{
    const std::vector<Recorded> recorded{at(1 * second, "Command", "0", {5, 6}), at(1 * second, "Telemetry", "1"),
                                         at(1 * second, "Command", "2", {})};
    const Played played = play(recorded);
    ASSERT_EQ(played.published.size(), recorded.size());
    for (std::size_t i = 0; i < recorded.size(); ++i)
    {
        const Message& sent = played.published[i];
        const Message& expected = recorded[i].message;
        EXPECT_EQ(sent.topic, expected.topic);
        EXPECT_EQ(sent.source, expected.source);
        EXPECT_EQ(sent.dest, expected.dest);
        EXPECT_EQ(sent.type, expected.type);
        EXPECT_EQ(sent.aux1, expected.aux1);
        EXPECT_EQ(sent.aux2, expected.aux2);
        EXPECT_EQ(sent.data, expected.data);
    }
    EXPECT_EQ(bus_.publishers(), (std::vector<std::string>{"Command", "Telemetry"}));
    EXPECT_EQ(bus_.acknowledgment_waits(), (std::vector<std::string>{"Command", "Telemetry"}));
    EXPECT_EQ(played.summary.sent, 3u);
    EXPECT_EQ(played.summary.topics, 2u);
    EXPECT_TRUE(played.summary.acknowledged);
    EXPECT_EQ(played.summary.line().rfind("moxel play: 3 message(s) on 2 topic(s) in ", 0), 0u)
        << played.summary.line();
}

struct SelectionCase
{
    const char* name;
    std::set<std::string> topics;
    double start_s;
    double duration_s;
    std::vector<std::string> played;  // the aux1 of each
};

class PlayerSelection : public PlayerTest, public testing::WithParamInterface<SelectionCase>
{
};

// Four messages a second apart on two topics: --topics, --start and
// --duration pick which are played, the seconds counted from the first
// message of the file.
TEST_P(PlayerSelection, PlaysWhatWasPicked)
{
    const SelectionCase& c = GetParam();
    PlaySettings settings;
    settings.rate = 1000;
    settings.topics = c.topics;
    settings.start_s = c.start_s;
    settings.duration_s = c.duration_s;
    const Played played = play({at(10 * second, "A", "0"), at(11 * second, "B", "1"), at(12 * second, "A", "2"),
                                at(13 * second, "B", "3")},
                               settings);
    EXPECT_EQ(aux1_of(played.published), c.played);
}

INSTANTIATE_TEST_SUITE_P(
    Picks, PlayerSelection,
    testing::Values(SelectionCase{"everything", {}, 0, 0, {"0", "1", "2", "3"}},
                    SelectionCase{"one_topic", {"B"}, 0, 0, {"1", "3"}},
                    SelectionCase{"from_the_second_second", {}, 1, 0, {"1", "2", "3"}},
                    SelectionCase{"one_second_from_the_second", {}, 1, 1, {"1", "2"}},
                    SelectionCase{"a_topic_and_a_window", {"A"}, 1, 2, {"2"}}),
    [](const testing::TestParamInfo<SelectionCase>& info) { return info.param.name; });

// What cannot go on the bus is counted and left out, the rest is played:
// bytes that are no message of the wire type, a payload beyond what
// publish takes.
TEST_F(PlayerTest, LeavesOutWhatCannotBePublished)
{
    Recorded malformed = at(1 * second, "Command", "bad");
    malformed.bytes = {0, 1, 0, 0, 9, 9};
    const Played played = play({at(1 * second, "Command", "0"), malformed,
                                at(1 * second, "Command", "big", std::vector<uint8_t>(Moxel::max_payload_size + 1)),
                                at(1 * second, "Command", "1")});
    EXPECT_EQ(aux1_of(played.published), (std::vector<std::string>{"0", "1"}));
    EXPECT_EQ(played.summary.malformed, 1u);
    EXPECT_EQ(played.summary.too_large, 1u);
    const std::string line = played.summary.line();
    EXPECT_NE(line.find("; 1 left out: not messages of the wire type"), std::string::npos) << line;
    EXPECT_NE(line.find("; 1 left out: payloads beyond what publish takes (4194304 bytes)"), std::string::npos)
        << line;
}

// The recorded spacing over the rate, from the first message on: no
// message goes out before it is due.
TEST_F(PlayerTest, NoMessageGoesOutBeforeItsRecordedSpacing)
{
    std::mutex mutex;
    std::vector<Clock::time_point> sent;
    bus_.on_publish([&](const Message&) {
        std::lock_guard<std::mutex> lock(mutex);
        sent.push_back(Clock::now());
    });
    PlaySettings settings;
    settings.rate = 2;
    const Played played = play({at(0, "A", "0"), at(second / 10, "A", "1"), at(second / 2, "A", "2")}, settings);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_GE(sent[1] - sent[0], 50ms);
    EXPECT_GE(sent[2] - sent[0], 250ms);
    EXPECT_NE(played.summary.timing.find("timing error p50 "), std::string::npos) << played.summary.timing;
}

// A wait for subscriptions is said, and a stop ends it with nothing sent.
TEST_F(PlayerTest, AStopEndsTheWaitForSubscriptions)
{
    bus_.set_waits(false, true);
    PlaySettings settings;
    settings.wait_subscribers = 2;
    settings.file = write_file(folder_.file("play.mcap"), {at(0, "Command", "0")});
    std::vector<std::string> told;
    Player player(bus_, settings, stop_, [&](const std::string& line) { told.push_back(line); });
    auto played = std::async(std::launch::async, [&] { return player.play(UINT64_MAX); });
    EXPECT_EQ(played.wait_for(200ms), std::future_status::timeout) << "the player did not wait";
    stop_.request();
    ASSERT_EQ(played.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(played.get().sent, 0u);
    EXPECT_EQ(told, std::vector<std::string>{"moxel play: waiting for 2 subscription(s) on \"Command\""});
    EXPECT_TRUE(bus_.published().empty());
}

// --loop plays the file again and again, until stopped.
TEST_F(PlayerTest, LoopPlaysAgainUntilStopped)
{
    PlaySettings settings;
    settings.loop = true;
    settings.file = write_file(folder_.file("play.mcap"), {at(0, "Command", "0"), at(second / 100, "Command", "1")});
    Player player(bus_, settings, stop_, [](const std::string&) {});
    auto played = std::async(std::launch::async, [&] { return player.play(UINT64_MAX); });
    ASSERT_TRUE(bus_.wait_for_published(5, 10s));
    stop_.request();
    ASSERT_EQ(played.wait_for(10s), std::future_status::ready);
    const std::vector<std::string> aux1 = aux1_of(bus_.published());
    for (std::size_t i = 0; i < aux1.size(); ++i)
    {
        EXPECT_EQ(aux1[i], std::to_string(i % 2)) << i;
    }
}

// Subscriptions that do not acknowledge in time are said in the summary.
TEST_F(PlayerTest, UnacknowledgedMessagesAreSaid)
{
    bus_.set_waits(true, false);
    const Played played = play({at(0, "Command", "0")});
    EXPECT_FALSE(played.summary.acknowledged);
    EXPECT_NE(played.summary.line().find("; not all acknowledged within 10 s"), std::string::npos)
        << played.summary.line();
}

}  // namespace
