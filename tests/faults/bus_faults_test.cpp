// Subscribers that are slow, stopped, or come and go while a publisher floods:
// over real Fast DDS between processes on loopback.
#include "BusPeer.h"
#include "BusTest.h"
#include "Moxel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>

using namespace moxel_test;
using Clock = std::chrono::steady_clock;

namespace {

void publish_sequence(Moxel& client, const std::string& dest, uint32_t sequence)
{
    client.publish("Command", "Pold_Service", dest, "command", &sequence, sizeof sequence, "", "");
}

// The sequence number in a `moxel echo` JSON line: the payload's first four
// bytes, little-endian, as hex.
uint32_t sequence_in(const std::string& json)
{
    const std::string key = "\"data\":\"";
    const std::size_t at = json.find(key);
    if (at == std::string::npos || json.size() < at + key.size() + 8)
    {
        return UINT32_MAX;
    }
    uint32_t sequence = 0;
    for (int byte = 3; byte >= 0; --byte)
    {
        sequence = sequence << 8 | std::stoul(json.substr(at + key.size() + 2 * byte, 2), nullptr, 16);
    }
    return sequence;
}

TEST(BusFaults, SlowSubscriberGetsEveryMessageInOrder)
{
    const uint32_t domain = test_domain();
    constexpr uint32_t count = 500;
    ChildProcess subscriber(
        {program_path("slow_subscriber"), std::to_string(domain), "Command", "20", std::to_string(count)});
    ASSERT_TRUE(subscriber.wait_for_line_containing("ready", 10s));
    auto publisher = make_client(domain, "fault-publisher");
    publisher->create_pub("Command");
    ASSERT_TRUE(publisher->wait_for_subscribers("Command", 1, 10s));

    for (uint32_t i = 0; i < count; ++i)
    {
        publish_sequence(*publisher, "Vesk_Service", i);
    }
    for (uint32_t i = 0; i < count; ++i)
    {
        ASSERT_EQ(subscriber.read_line(5s), std::to_string(i));
    }
    EXPECT_EQ(subscriber.wait_exit(10s), 0);
}

TEST(BusFaults, StoppedSubscriberMakesPublishTimeOutLoudlyAndLosesNothing)
{
    const uint32_t domain = test_domain();
    constexpr uint16_t client_setting_ms = 500;
    auto echo = start_echo(domain, "Command");
    auto publisher = std::make_unique<Moxel>(domain, client_setting_ms, "fault-publisher", quiet);
    publisher->create_pub("Command");
    ASSERT_TRUE(publisher->wait_for_subscribers("Command", 1, 10s));
    publish_sequence(*publisher, "Vesk_Service", 0);
    ASSERT_EQ(sequence_in(next_json_line(*echo, 10s).value_or("")), 0u);

    echo->send_signal(SIGSTOP);
    uint32_t published = 1;
    std::string error;
    Clock::duration blocked{};
    // Bounded: the histories hold a few thousand messages at most.
    for (; published < 100000 && error.empty(); ++published)
    {
        const auto started = Clock::now();
        try
        {
            publish_sequence(*publisher, "Vesk_Service", published);
        }
        catch (const moxel::PublishTimeout& failure)
        {
            error = failure.what();
            blocked = Clock::now() - started;
            break;
        }
    }
    EXPECT_NE(error.find("publish on topic \"Command\""), std::string::npos) << error;
    EXPECT_GE(blocked, std::chrono::milliseconds(client_setting_ms - 20)) << "publish gave up before client_setting";

    // Every message publish took is delivered once the subscriber runs again.
    echo->send_signal(SIGCONT);
    for (uint32_t i = 1; i < published; ++i)
    {
        const auto line = next_json_line(*echo, 20s);
        ASSERT_TRUE(line) << "message " << i << " of " << published - 1 << " did not arrive";
        ASSERT_EQ(sequence_in(*line), i);
    }
}

TEST(BusFaults, FilteredSubscribersComingAndGoingCostTheOthersNothing)
{
    const uint32_t domain = test_domain();
    auto stay = start_echo(domain, "Command", {"--filter", "dest = 'Stay'"});
    auto publisher = make_client(domain, "fault-publisher");
    publisher->create_pub("Command");
    ASSERT_TRUE(publisher->wait_for_subscribers("Command", 1, 10s));

    // A steady stream, alternately to the subscriber that stays and to the
    // ones that come and go. A killed subscriber stays matched, holding back
    // what it did not acknowledge, until its lease ends (10 s): at this rate
    // that fits in the writer's history. Should publish time out all the
    // same, the message is sent again, so that nothing is lost by the test.
    std::atomic<bool> churn_done{false};
    std::atomic<uint32_t> sent_to_stay{0};
    std::atomic<uint32_t> timeouts{0};
    Background flood([&] {
        const auto deadline = Clock::now() + 120s;
        for (uint32_t i = 0; !churn_done && Clock::now() < deadline;)
        {
            try
            {
                publish_sequence(*publisher, i % 2 == 0 ? "Stay" : "Churn", i % 2 == 0 ? sent_to_stay.load() : i);
                sent_to_stay += i % 2 == 0 ? 1 : 0;
                ++i;
            }
            catch (const moxel::PublishTimeout&)
            {
                ++timeouts;
            }
            std::this_thread::sleep_for(20ms);
        }
    });
    std::vector<std::string> stay_lines;
    // Read while the churn goes on, so that the staying subscriber never waits on its output.
    Background reader([&] {
        while (!churn_done)
        {
            if (auto line = next_json_line(*stay, 200ms))
            {
                stay_lines.push_back(*line);
            }
        }
    });

    for (int cycle = 0; cycle < 50 && !HasFatalFailure(); ++cycle)
    {
        ChildProcess churner({program_path("moxel"), "echo", "Command", "--filter", "dest = 'Churn'", "--domain",
                              std::to_string(domain), "--verbose"},
                             true);
        // Joined mid-stream: its filtered reader matched the flooding writer.
        EXPECT_TRUE(churner.wait_for_line_containing("matched writer", 10s))
            << "churning subscriber " << cycle << " printed " << ::testing::PrintToString(churner.lines());
        churner.send_signal(cycle % 2 == 0 ? SIGTERM : SIGKILL);
        EXPECT_TRUE(churner.wait_exit(10s)) << "churning subscriber " << cycle << " did not end";
    }
    churn_done = true;
    EXPECT_EQ(flood.finish(), "") << "the publisher failed while subscribers came and went";
    RecordProperty("publish_timeouts", static_cast<int>(timeouts.load()));
    EXPECT_EQ(reader.finish(), "");

    const uint32_t expected = sent_to_stay;
    while (stay_lines.size() < expected)
    {
        auto line = next_json_line(*stay, 10s);
        if (!line)
        {
            break;
        }
        stay_lines.push_back(*line);
    }
    ASSERT_EQ(stay_lines.size(), expected) << "the staying subscriber lost or gained messages (" << timeouts
                                           << " publish timeouts)";
    for (uint32_t i = 0; i < expected; ++i)
    {
        ASSERT_EQ(sequence_in(stay_lines[i]), i) << "out of order at " << i;
    }
}

}  // namespace
