// The bus client over real Fast DDS on loopback, with a second process as peer.
#include "BusPeer.h"
#include "BusTest.h"

#include "moxel/BusSurvey.h"
#include "Moxel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace moxel_test;

namespace {

std::unique_ptr<Moxel> publisher_on(uint32_t domain, const std::string& topic)
{
    auto client = make_client(domain, "bus-test-publisher");
    client->create_pub(topic);
    return client;
}

TEST(BusClient, FieldsArriveIntactAcrossProcesses)
{
    const uint32_t domain = test_domain();
    // Each case twice: through publish's strings, and its borrowed fields.
    auto echo = start_echo(domain, "Command", {"--count", "8"});
    auto client = publisher_on(domain, "Command");
    ASSERT_TRUE(client->wait_for_subscribers("Command", 1, 10s));

    struct Case
    {
        std::string source, dest, type, aux1, aux2;
        std::vector<uint8_t> data;
    };
    // The largest payload the client accepts.
    std::vector<uint8_t> large(Moxel::max_payload_size);
    for (std::size_t i = 0; i < large.size(); ++i)
    {
        large[i] = static_cast<uint8_t>(i * 31 + 7);
    }
    const std::vector<Case> cases = {
        {"Pold_Service", "Vesk_Service", "command", "", "", {}},
        {"a", "b", "c", "first aux", "second aux", {0x00}},
        {"Pold_Service", "Vesk_Service", "telemetry", "", "x", std::vector<uint8_t>(65535, 0xA5)},
        {"Pold_Service", "Vesk_Service", "command", "", "", large},
    };
    for (auto c : cases)
    {
        client->publish("Command", c.source, c.dest, c.type, c.data.data(), c.data.size(), c.aux1, c.aux2);
        // The caller may reuse its buffer at once.
        std::fill(c.data.begin(), c.data.end(), 0);
    }
    for (auto c : cases)
    {
        client->publish("Command", Moxel::OutgoingMessage{c.source, c.dest, c.type, c.aux1, c.aux2, c.data.data(),
                                                          c.data.size()});
        std::fill(c.data.begin(), c.data.end(), 0);
        std::fill(c.source.begin(), c.source.end(), '?');
    }
    for (int round = 0; round < 2; ++round)
    {
        for (const auto& c : cases)
        {
            const auto line = next_json_line(*echo, 20s);
            ASSERT_TRUE(line) << "a message did not arrive";
            EXPECT_EQ(*line, echo_json("Command", c.source, c.dest, c.type, c.aux1, c.aux2, c.data))
                << "payload of " << c.data.size() << " bytes, round " << round;
        }
    }
    EXPECT_EQ(echo->wait_exit(10s), 0);
}

TEST(BusClient, FilterAcceptsExactlyTheEqualDest)
{
    const uint32_t domain = test_domain();
    auto client = make_client(domain, "bus-test-subscriber");
    Inbox inbox;
    client->create_sub("Command", inbox.callback(), "dest = 'Vesk_Service'", {});

    // Delivered and acknowledged either way; the sender tells from the filter
    // the subscription announced whether it takes the message (exit code 3: it does not).
    const std::pair<const char*, int> sends[] = {
        {"Vesk_Service", 0}, {"vesk_service", 3}, {"Vesk_Service ", 3}, {"Pold_Service", 3}, {" Vesk_Service", 3}};
    for (const auto& [dest, exit_code] : sends)
    {
        ASSERT_EQ(run_send(domain, {"Command", "--dest", dest, "--data", "01"}), exit_code) << dest;
    }
    // Each send ends only once its message was acknowledged, that is, decided on.
    ASSERT_EQ(run_send(domain, {"Command", "--dest", "Vesk_Service", "--aux1", "last", "--data", "02"}), 0);
    ASSERT_TRUE(inbox.wait_for(2, 10s));
    const auto messages = inbox.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].dest, "Vesk_Service");
    EXPECT_EQ(messages[0].data, std::vector<uint8_t>{0x01});
    EXPECT_EQ(messages[1].aux1, "last");
}

// The last domain's ports end at 65535: a client there and a tool process
// reach each other (Fast DDS ends the process at a port beyond).
TEST(BusClient, TheLastDomainCarriesMessagesBetweenProcesses)
{
    const uint32_t domain = 232;
    auto client = make_client(domain, "bus-test-last-domain");
    Inbox inbox;
    client->create_sub("Command", inbox.callback(), "", {});
    ASSERT_EQ(run_send(domain, {"Command", "--dest", "Vesk_Service", "--data", "0102"}), 0);
    ASSERT_TRUE(inbox.wait_for(1, 10s));
    EXPECT_EQ(inbox.messages()[0].data, (std::vector<uint8_t>{0x01, 0x02}));
}

// A process that made and ended more clients than a host has participant
// slots (a script or a test suite making one per case) is still found by
// other processes, on the last domain too, where a port beyond 65535 would end
// it: each participant takes the lowest id free in the process.
TEST(BusClient, AProcessThatEndedManyClientsIsStillFoundByOthers)
{
    const uint32_t domain = 232;
    for (int i = 0; i < 70; ++i)
    {
        make_client(domain, "bus-test-short-lived");
    }
    auto client = make_client(domain, "bus-test-after-many");
    Inbox inbox;
    client->create_sub("Command", inbox.callback(), "", {});
    ASSERT_EQ(run_send(domain, {"Command", "--dest", "Vesk_Service", "--data", "03"}), 0);
    ASSERT_TRUE(inbox.wait_for(1, 10s));
}

TEST(BusClient, FiltersBeyondTheFastFormsGoToDdsSqlAndInvalidOnesThrow)
{
    const uint32_t domain = test_domain();
    auto client = make_client(domain, "bus-test-local");
    Inbox inbox;
    EXPECT_NO_THROW(client->create_sub("Command", inbox.callback(), "dest LIKE 'Vesk%'", {}));
    EXPECT_NO_THROW(client->create_sub("Command", inbox.callback(), "dest = %0", {"'Vesk_Service'"}));
    for (const std::string expression : {"dest == 'x'", "nosuchfield = 'x'", "dest = %0", "dest = %99999999999999999999"})
    {
        try
        {
            client->create_sub("Command", inbox.callback(), expression, {});
            ADD_FAILURE() << "no exception for \"" << expression << "\"";
        }
        catch (const std::invalid_argument& error)
        {
            EXPECT_NE(std::string(error.what()).find("\"" + expression + "\""), std::string::npos) << error.what();
        }
    }
}

TEST(BusClient, DomainsBeyondTheStandardPortMappingAreRefusedInOneSentence)
{
    // Fast DDS would fail deep in its set-up, with its own text.
    for (const uint32_t domain : {Moxel::max_domain_id + 1, 300u})
    {
        const std::string expected = "domain " + std::to_string(domain) +
                                     " is beyond the DDS domains a participant can join (0 to 232)";
        try
        {
            Moxel client(domain, Moxel::default_client_setting, "bus-test-domain", quiet);
            ADD_FAILURE() << "a client joined domain " << domain;
        }
        catch (const std::invalid_argument& error)
        {
            EXPECT_EQ(error.what(), expected);
        }
        EXPECT_THROW(moxel::BusSurvey(domain, "bus-test-domain", quiet), std::invalid_argument);
    }
}

TEST(BusClient, PublishRefusesBadInputNamingTopicAndFault)
{
    const uint32_t domain = test_domain();
    auto client = make_client(domain, "bus-test-local");
    client->create_pub("Command");
    client->create_pub("Command");  // a second declaration keeps the one writer
    uint8_t byte = 0;
    const std::string with_nul("a\0b", 3);
    struct Case
    {
        std::string topic;
        void* data;
        uint64_t length;
        std::string fault;
        std::string source = "s";
        std::string aux2 = "";
    };
    for (const auto& c : std::vector<Case>{{"Telemetry", &byte, 1, "create_pub"},
                                           {"Command", nullptr, 4, "null"},
                                           {"Command", &byte, Moxel::max_payload_size + 1, "exceeds the limit"},
                                           {"Command", &byte, 1, "source \"a\\0b\" holds a NUL at position 1",
                                            with_nul},
                                           {"Command", &byte, 1, "aux2 \"a\\0b\" holds a NUL", "s", with_nul}})
    {
        // Through publish's strings, and through its borrowed fields.
        const std::function<void()> calls[] = {
            [&] { client->publish(c.topic, c.source, "d", "t", c.data, c.length, "", c.aux2); },
            [&] {
                client->publish(c.topic, Moxel::OutgoingMessage{c.source, "d", "t", "", c.aux2, c.data,
                                                                static_cast<std::size_t>(c.length)});
            },
        };
        for (const auto& call : calls)
        {
            try
            {
                call();
                ADD_FAILURE() << "no exception for " << c.fault;
            }
            catch (const std::invalid_argument& error)
            {
                const std::string what = error.what();
                EXPECT_NE(what.find("\"" + c.topic + "\""), std::string::npos) << what;
                EXPECT_NE(what.find(c.fault), std::string::npos) << what;
            }
        }
    }
    EXPECT_NO_THROW(client->publish("Command", "s", "d", "t", nullptr, 0, "", ""));
}

TEST(BusClient, NamesHoldingANulAreRefusedBeforeFastDdsCutsThemShort)
{
    const uint32_t domain = test_domain();
    auto client = make_client(domain, "bus-test-local");
    const std::string topic("Com\0mand", 8);
    const std::string expected = "topic name \"Com\\0mand\" holds a NUL at position 3, which a DDS string cannot carry";
    for (const auto& declare : std::vector<std::function<void()>>{
             [&] { client->create_pub(topic); },
             [&] { client->create_sub(topic, [](auto&&...) {}, "", {}); },
             [&] { client->create_wire_sub(topic, [](moxel::WireSample&) {}, "", {}); }})
    {
        try
        {
            declare();
            ADD_FAILURE() << "a topic name with a NUL was taken";
        }
        catch (const std::invalid_argument& error)
        {
            EXPECT_EQ(error.what(), expected);
        }
    }
    EXPECT_THROW(Moxel(domain, Moxel::default_client_setting, std::string("bus\0test", 8), quiet),
                 std::invalid_argument);
}

TEST(BusClient, ThrowingCallbackIsLoggedAndDeliveryGoesOn)
{
    const uint32_t domain = test_domain();
    LogRecord log;
    Inbox inbox;
    auto subscriber = make_client(domain, "bus-test-throwing", log.function());
    auto store = inbox.callback();
    subscriber->create_sub(
        "Throwing",
        [&](std::string s, std::string d, std::string t, std::string a1, std::string a2, std::vector<uint8_t>& data) {
            store(s, d, t, a1, a2, data);
            if (data.at(0) % 2 == 0)
            {
                throw std::runtime_error("even payload");
            }
        },
        "", {});
    auto client = publisher_on(domain, "Throwing");
    ASSERT_TRUE(client->wait_for_subscribers("Throwing", 1, 10s));
    for (uint8_t i = 0; i < 10; ++i)
    {
        client->publish("Throwing", "s", "d", "t", &i, 1, "", "");
    }
    ASSERT_TRUE(inbox.wait_for(10, 10s));
    // The lines come on the client's log thread.
    EXPECT_TRUE(log.wait_for({"threw: even payload"}, 5, 5s));
    EXPECT_EQ(log.lines_with({"threw: even payload"}).size(), 5u);
}

// What a recorder keeps of how it received: the very settings the log names.
TEST(BusClient, TransportSettingsAreWhatTheFirstLogLineNames)
{
    LogRecord log;
    auto client = make_client(test_domain(), "bus-test-settings", log.function());
    const std::vector<std::string> texts{"\"bus-test-settings\" on domain", " uses the "};
    ASSERT_TRUE(log.wait_for(texts, 1, 10s));  // the log thread has it soon after
    const std::vector<std::string> lines = log.lines_with(texts);
    ASSERT_EQ(lines.size(), 1u);
    const std::string named = lines.front().substr(lines.front().find(" uses the ") + 10);
    EXPECT_EQ(client->transport_settings(), named);
    EXPECT_EQ(named.rfind("host-local default transport", 0), 0u) << named;
}

TEST(BusClient, AClientThatReadsWhatItWritesClosesWithoutWarnings)
{
    const uint32_t domain = test_domain();
    LogRecord log;
    Inbox inbox;
    {
        auto client = make_client(domain, "bus-test-own-reader", log.function());
        client->create_pub("Own");
        client->create_sub("Own", inbox.callback(), "", {});
        uint8_t byte = 1;
        client->publish("Own", "s", "d", "t", &byte, 1, "", "");
        ASSERT_TRUE(inbox.wait_for(1, 10s));
    }
    // The log thread has written every line once the destructor returned.
    const std::vector<std::string> lines = log.lines_with({});
    const auto closing = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("\"bus-test-own-reader\" is closing") != std::string::npos;
    });
    ASSERT_NE(closing, lines.end());
    const std::vector<std::string> after_closing(closing + 1, lines.end());
    EXPECT_EQ(std::count_if(after_closing.begin(), after_closing.end(),
                            [](const std::string& line) { return line.find("fastdds") != std::string::npos; }),
              0)
        << ::testing::PrintToString(after_closing);
}

TEST(BusClient, RunningSubscriberGetsThePublishersFirstMessage)
{
    const uint32_t domain = test_domain();
    auto echo = start_echo(domain, "Command", {"--count", "1"});
    // Published the instant the client exists, before discovery could have run.
    auto client = publisher_on(domain, "Command");
    uint8_t payload[] = {0x55, 0xAA, 0x55, 0xAA};
    client->publish("Command", "Vesk_Service", "Pold_Service", "command", payload, 4, "", "");

    ASSERT_TRUE(echo->wait_for_line_containing("\"data\":\"55AA55AA\"", 10s));
    EXPECT_EQ(echo->wait_exit(10s), 0);
}

TEST(BusClient, LateSubscriberGetsNoStaleMessages)
{
    const uint32_t domain = test_domain();
    auto client = publisher_on(domain, "Command");
    uint8_t old_payload = 0x01;
    client->publish("Command", "s", "d", "t", &old_payload, 1, "", "");
    // Older than the late-joiner window when the subscriber joins.
    std::this_thread::sleep_for(1500ms);

    auto echo = start_echo(domain, "Command", {"--count", "1"});
    ASSERT_TRUE(client->wait_for_subscribers("Command", 1, 10s));
    uint8_t new_payload = 0x02;
    client->publish("Command", "s", "d", "t", &new_payload, 1, "", "");

    ASSERT_TRUE(echo->wait_for_line_containing("\"data\":", 10s));
    EXPECT_NE(echo->lines().back().find("\"data\":\"02\""), std::string::npos) << echo->lines().back();
    EXPECT_EQ(echo->wait_exit(10s), 0);
}

// A subscription made after its writers published takes what they retained
// for late joiners. Fast DDS hands a writer's history to a reader as the
// reader is enabled (from writers of the same process, mostly before the
// enable returns): a subscription that was not yet taking from the reader
// then left those samples in it for good, acknowledged and never delivered.
TEST(BusClient, SubscriptionMadeAfterItsWritersPublishedTakesWhatTheyRetained)
{
    constexpr std::size_t writer_count = 10;
    constexpr int rounds = 20;
    const uint32_t domain = test_domain();
    std::vector<std::unique_ptr<Moxel>> writers;
    for (std::size_t i = 0; i < writer_count; ++i)
    {
        writers.push_back(publisher_on(domain, "Retained"));
    }
    auto reader = make_client(domain, "bus-test-late-reader");
    std::vector<std::unique_ptr<Inbox>> inboxes;
    for (int round = 0; round < rounds; ++round)
    {
        const std::string mark = std::to_string(round);
        for (auto& writer : writers)
        {
            uint8_t byte = static_cast<uint8_t>(round);
            writer->publish("Retained", "s", "d", "t", &byte, 1, mark, "");
        }
        // Filtered to its round's messages, so that each counts only its own.
        inboxes.push_back(std::make_unique<Inbox>());
        Inbox& inbox = *inboxes.back();
        reader->create_sub("Retained", inbox.callback(), "aux1 = '" + mark + "'", {});
        ASSERT_TRUE(inbox.wait_for(writer_count, 10s))
            << "the subscription of round " << round << " took " << inbox.messages().size() << " of the "
            << writer_count << " retained messages";
    }
}

TEST(BusClient, BurstOf10000ArrivesCompleteAndInOrder)
{
    const uint32_t domain = test_domain();
    constexpr uint32_t burst = 10000;
    auto echo = start_echo(domain, "Command", {"--count", std::to_string(burst)});
    auto client = publisher_on(domain, "Command");
    ASSERT_TRUE(client->wait_for_subscribers("Command", 1, 10s));
    Background publisher([&] {
        for (uint32_t i = 0; i < burst; ++i)
        {
            uint8_t bytes[4] = {uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
            client->publish("Command", "s", "d", "t", bytes, 4, "", "");
        }
    });
    uint32_t next = 0;
    while (next < burst)
    {
        auto line = echo->read_line(20s);
        ASSERT_TRUE(line) << "only " << next << " of " << burst << " arrived";
        if (line->rfind("{", 0) != 0)
        {
            continue;
        }
        char expected[32];
        std::snprintf(expected, sizeof expected, "\"data\":\"%08X\"", next);
        ASSERT_NE(line->find(expected), std::string::npos) << "message " << next << " out of order: " << *line;
        ++next;
    }
    EXPECT_EQ(publisher.finish(), "");
    EXPECT_EQ(echo->wait_exit(10s), 0);
}

}  // namespace

namespace {

// The CDR (XCDR1, little-endian) of a BusMessage, written out by hand.
std::vector<uint8_t> little_endian_cdr(const std::vector<std::string>& texts, const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> bytes{0x00, 0x01, 0x00, 0x00};
    auto put_length = [&bytes](std::size_t length) {
        while ((bytes.size() - 4) % 4 != 0)
        {
            bytes.push_back(0);
        }
        for (int shift = 0; shift < 32; shift += 8)
        {
            bytes.push_back(static_cast<uint8_t>(length >> shift));
        }
    };
    for (const auto& text : texts)
    {
        put_length(text.size() + 1);
        bytes.insert(bytes.end(), text.begin(), text.end());
        bytes.push_back(0);
    }
    put_length(data.size());
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(BusClient, WireSubscriptionGetsEachSampleAsItCameWithItsStampsAndWriter)
{
    const uint32_t domain = test_domain();
    auto client = make_client(domain, "bus-test-recorder");
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<moxel::WireSample> samples;
    client->create_wire_sub(
        "Command",
        [&](moxel::WireSample& sample) {
            std::lock_guard<std::mutex> lock(mutex);
            samples.push_back(sample);
            arrived.notify_all();
        },
        "dest = 'Vesk_Service'", {});

    const int64_t before = now_ns();
    ASSERT_EQ(run_send(domain, {"Command", "--source", "Pold_Service", "--dest", "Vesk_Service", "--type", "command",
                                "--aux1", "a1", "--data", "0BAD01", "--count", "3"}),
              0);
    const int64_t after = now_ns();
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, 10s, [&] { return samples.size() >= 3; })) << samples.size() << " of 3";

    const auto expected = little_endian_cdr({"Pold_Service", "Vesk_Service", "command", "a1", ""}, {0x0B, 0xAD, 0x01});
    for (std::size_t i = 0; i < samples.size(); ++i)
    {
        const moxel::WireSample& sample = samples[i];
        EXPECT_EQ(sample.source, "Pold_Service");
        EXPECT_EQ(sample.aux1, "a1");
        EXPECT_EQ(sample.data, (std::vector<uint8_t>{0x0B, 0xAD, 0x01}));
        // As the writer serialized it; RTPS may pad the submessage by up to 3 bytes.
        ASSERT_GE(sample.wire.size(), expected.size());
        EXPECT_LE(sample.wire.size(), expected.size() + 3);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), sample.wire.begin())) << "sample " << i;
        EXPECT_GE(sample.source_time_ns, before);
        EXPECT_LE(sample.source_time_ns, after);
        EXPECT_GE(sample.reception_time_ns, sample.source_time_ns);
        EXPECT_LE(sample.reception_time_ns, after);
        EXPECT_EQ(sample.writer, samples[0].writer);
        EXPECT_EQ(sample.writer_sequence, samples[0].writer_sequence + i);
    }
    EXPECT_NE(samples[0].writer, (std::array<uint8_t, 16>{}));
    lock.unlock();
    const auto counts = client->subscription_counts("Command");
    EXPECT_EQ(counts.delivered, 3u);
    EXPECT_EQ(counts.dropped(), 0u);
}

}  // namespace
