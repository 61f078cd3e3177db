// The recorder in process: its writer into files that a stand-in keeps
// (no file written), and the whole recorder against a stand-in of the bus.
// Built under ThreadSanitizer too (scripts/run-sanitized-tests.sh): the
// subscriptions queue from other threads than the writer's.
#include "BusStandIn.h"
#include "MemoryFiles.h"

#include "Recorder.h"
#include "WireSchema.h"

#include "shared_memory/SharedMemoryRoom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

using moxel::record::FileSettings;
using moxel::record::McapError;
using moxel::record::RecordedSample;
using moxel::record::Recorder;
using moxel::record::RecorderReport;
using moxel::record::RecorderSettings;
using moxel::record::RecordingSummary;
using moxel::record::RecordWriter;
using moxel::record::recording_metadata;
using namespace moxel_test;
using namespace std::chrono_literals;

namespace {

RecordedSample sample_of(uint16_t channel, uint64_t time, std::size_t size)
{
    RecordedSample sample;
    sample.channel = channel;
    sample.log_time = time;
    sample.publish_time = time - 1;
    sample.data.assign(size, static_cast<uint8_t>(channel + 1));
    return sample;
}

// A writer of two topics: the file holds the wire type's schema, the
// recording's metadata, a channel per topic with its own metadata, and
// each channel's messages in the order they were queued, numbered from 1.
TEST(RecordWriter, WritesEachChannelsMessagesInOrderNumberedFromOne)
{
    MemoryFiles files;
    FileSettings settings;
    settings.path = "bus.mcap";
    settings.metadata = {{"domain", "7"}};
    RecordWriter writer(files, settings);
    EXPECT_EQ(writer.channel_of("Command", {{"filter", ""}}), 0);
    EXPECT_EQ(writer.channel_of("Telemetry", {{"filter", "dest = 'A'"}}), 1);
    EXPECT_EQ(writer.channel_of("Command", {}), 0) << "a topic has one channel";
    writer.start();
    for (uint64_t i = 1; i <= 6; ++i)
    {
        RecordedSample sample = sample_of(static_cast<uint16_t>(i % 2), 100 + i, 4);
        ASSERT_TRUE(writer.queue().push(sample));
    }
    writer.finish();

    const auto written = files.files();
    ASSERT_EQ(written.size(), 1u);
    const MemoryFiles::File& file = written.front();
    EXPECT_EQ(file.path, "bus.mcap");
    EXPECT_TRUE(file.finished);
    ASSERT_EQ(file.schemas.size(), 1u);
    EXPECT_EQ(file.schemas[0].name, "moxel::BusMessage");
    EXPECT_EQ(file.schemas[0].encoding, "omgidl");
    EXPECT_EQ(file.schemas[0].data, moxel::base::wire_type_idl);
    ASSERT_EQ(file.metadata.size(), 1u);
    EXPECT_EQ(file.metadata[0].first, "moxel.recording");
    EXPECT_EQ(file.metadata[0].second.at("domain"), "7");
    ASSERT_EQ(file.channels.size(), 2u);
    EXPECT_EQ(file.channels[1].topic, "Telemetry");
    EXPECT_EQ(file.channels[1].message_encoding, "cdr");
    EXPECT_EQ(file.channels[1].metadata.at("filter"), "dest = 'A'");
    ASSERT_EQ(file.messages.size(), 6u);
    std::map<uint16_t, uint32_t> sequence;
    for (std::size_t i = 0; i < file.messages.size(); ++i)
    {
        const moxel::record::Message& message = file.messages[i];
        EXPECT_EQ(message.log_time, 101 + i);
        EXPECT_EQ(message.publish_time, 100 + i);
        EXPECT_EQ(message.sequence, ++sequence[message.channel_id]);
        EXPECT_EQ(message.data, std::vector<uint8_t>(4, static_cast<uint8_t>(message.channel_id + 1)));
    }
    const RecordWriter::Status status = writer.status();
    EXPECT_EQ(status.messages, 6u);
    EXPECT_EQ(status.topics.at("Command").messages, 3u);
    EXPECT_EQ(status.topics.at("Telemetry").bytes, 12u);
    EXPECT_TRUE(status.failure.empty()) << status.failure;
}

struct FullFileCase
{
    const char* name;
    bool split;
    std::vector<std::string> files;
    std::size_t messages;  // written in all
    bool full;
};

class RecordWriterFullFile : public testing::TestWithParam<FullFileCase>
{
};

// Ten messages of 100 bytes into files full at 300: a full file ends the
// recording, or with `split` the next file goes on, with the schema, the
// metadata and every channel again and the numbering where it was.
TEST_P(RecordWriterFullFile, EndsOrGoesOnInTheNextFile)
{
    const FullFileCase& c = GetParam();
    MemoryFiles files;
    FileSettings settings;
    settings.path = "bus.mcap";
    settings.max_file_bytes = 300;
    settings.split = c.split;
    RecordWriter writer(files, settings);
    writer.channel_of("Command", {});
    writer.channel_of("Telemetry", {});
    for (uint64_t i = 0; i < 10; ++i)
    {
        RecordedSample sample = sample_of(0, i, 100);
        ASSERT_TRUE(writer.queue().push(sample));
    }
    writer.start();
    writer.finish();

    const auto written = files.files();
    std::vector<std::string> paths;
    std::size_t messages = 0;
    uint32_t last_sequence = 0;
    for (const auto& file : written)
    {
        paths.push_back(file.path);
        messages += file.messages.size();
        EXPECT_TRUE(file.finished) << file.path;
        EXPECT_EQ(file.schemas.size(), 1u) << file.path;
        EXPECT_EQ(file.metadata.size(), 1u) << file.path;
        EXPECT_EQ(file.channels.size(), 2u) << file.path;
        for (const auto& message : file.messages)
        {
            EXPECT_EQ(message.sequence, ++last_sequence) << file.path;
        }
    }
    EXPECT_EQ(paths, c.files);
    EXPECT_EQ(messages, c.messages);
    const RecordWriter::Status status = writer.status();
    EXPECT_EQ(status.files, c.files);
    EXPECT_EQ(status.full, c.full);
    EXPECT_EQ(status.failure.empty(), !c.full) << status.failure;
    if (c.full)
    {
        EXPECT_EQ(status.failure, "\"bus.mcap\" reached the size limit of --max-size");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Splits, RecordWriterFullFile,
    testing::Values(FullFileCase{"ends", false, {"bus.mcap"}, 3, true},
                    FullFileCase{"splits", true, {"bus-001.mcap", "bus-002.mcap", "bus-003.mcap", "bus-004.mcap"}, 10,
                                 false}),
    [](const testing::TestParamInfo<FullFileCase>& info) { return info.param.name; });

// A write that fails (a full disk) stops the writing for good: what came
// after is not written, and the failure names the file.
TEST(RecordWriter, AWriteThatFailsStopsTheWriting)
{
    MemoryFiles files;
    files.fail_writes_after(2);
    FileSettings settings;
    settings.path = "bus.mcap";
    RecordWriter writer(files, settings);
    writer.channel_of("Command", {});
    for (uint64_t i = 0; i < 5; ++i)
    {
        RecordedSample sample = sample_of(0, i, 8);
        writer.queue().push(sample);
    }
    writer.start();
    writer.finish();
    EXPECT_TRUE(writer.stopped());
    EXPECT_EQ(files.files().front().messages.size(), 2u);
    EXPECT_EQ(writer.status().failure, "cannot write \"bus.mcap\": No space left on device");
    EXPECT_FALSE(writer.status().full);
}

// What a recording says of itself: the filter only when there is one.
TEST(Recorder, MetadataSaysWhereWhenAndHowItWasRecorded)
{
    const auto metadata = recording_metadata(7, "1.2.3", "host-local default transport: UDPv4", "dest = 'A'");
    std::vector<std::string> keys;
    for (const auto& [key, value] : metadata)
    {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"domain", "filter", "host", "moxel_version", "started", "transport",
                                              "wire_type"}));
    EXPECT_EQ(metadata.at("domain"), "7");
    EXPECT_EQ(metadata.at("filter"), "dest = 'A'");
    EXPECT_EQ(metadata.at("transport"), "host-local default transport: UDPv4");
    EXPECT_EQ(metadata.at("wire_type"), "moxel::BusMessage");
    EXPECT_EQ(metadata.at("started").size(), std::string("2027-01-03T19:23:18Z").size()) << metadata.at("started");
    EXPECT_EQ(recording_metadata(7, "1.2.3", "t", "").count("filter"), 0u);
}

Message message_on(const std::string& topic, uint32_t index)
{
    return Message{topic, "S", "D", "command", std::to_string(index), "", {1, 2, static_cast<uint8_t>(index)}};
}

RecorderSettings settings_for(std::vector<std::string> topics)
{
    RecorderSettings settings;
    settings.files.path = "bus.mcap";
    settings.topics = std::move(topics);
    return settings;
}

// Each topic once, with the filter in its subscription and in its channel;
// each sample as it came off the wire, with its reception time as the log
// time and its writer's stamp as the publish time; the counts of each
// subscription in the summary; the bus client ended with the recording.
TEST(Recorder, RecordsEachTopicsSamplesAsTheyCameOffTheWire)
{
    RecordingBus bus;
    MemoryFiles files;
    RecorderSettings settings = settings_for({"Command", "Telemetry", "Command"});
    settings.filter = "dest = %0";
    settings.parameters = {"'D'"};
    Recorder recorder(bus, files, settings);
    ASSERT_EQ(bus.subscriptions().size(), 2u);
    for (const auto& subscription : bus.subscriptions())
    {
        EXPECT_EQ(subscription.filter, "dest = %0");
        EXPECT_EQ(subscription.parameters, std::vector<std::string>{"'D'"});
    }
    bus.set_counts("Command", {5, 3, 0, 1, 1, 0, 0});

    TestStop stop;
    auto run = std::async(std::launch::async, [&] { return recorder.run(stop, {}); });
    std::vector<Message> sent;
    for (uint32_t i = 0; i < 3; ++i)
    {
        sent.push_back(message_on(i == 1 ? "Telemetry" : "Command", i));
        ASSERT_EQ(bus.deliver(sent.back(), 1000 + i, 900 + i), 1u);
    }
    stop.request();
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    const RecordingSummary summary = run.get();

    EXPECT_TRUE(bus.closed());
    EXPECT_EQ(bus.deliver(sent.front()), 0u) << "a subscription outlived the recording";
    const auto written = files.files();
    ASSERT_EQ(written.size(), 1u);
    const MemoryFiles::File& file = written.front();
    EXPECT_TRUE(file.finished);
    ASSERT_EQ(file.channels.size(), 2u);
    EXPECT_EQ(file.channels[0].metadata, (std::map<std::string, std::string>{{"filter", "dest = %0"}}));
    ASSERT_EQ(file.messages.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i)
    {
        EXPECT_EQ(file.channels[file.messages[i].channel_id].topic, sent[i].topic);
        EXPECT_EQ(file.messages[i].data, wire_bytes(sent[i]));
        EXPECT_EQ(file.messages[i].log_time, 1000 + i);
        EXPECT_EQ(file.messages[i].publish_time, 900 + i);
    }
    EXPECT_EQ(summary.written.messages, 3u);
    const std::vector<std::string> lines = summary.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("moxel record: 3 message(s), ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(" on 2 topic(s) in "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" s into \"bus.mcap\""), std::string::npos) << lines[0];
    const std::string command_bytes =
        moxel::detail::byte_size_text(wire_bytes(sent[0]).size() + wire_bytes(sent[2]).size());
    EXPECT_EQ(lines[1], "  Command: 2 recorded, " + command_bytes +
                            "; the subscription took 5 and dropped 2 (stale replay 1, duplicate 1, out of order 0, "
                            "malformed 0)");
    EXPECT_EQ(summary.failure_line(), "");
}

// Samples keep coming while the recording ends: each that a subscription
// took is in the file, and none is taken once it has ended.
TEST(Recorder, EndsItsSubscriptionsBeforeTheFileAndLosesNoneTheyTook)
{
    RecordingBus bus;
    MemoryFiles files;
    Recorder recorder(bus, files, settings_for({"Command"}));
    TestStop stop;
    auto run = std::async(std::launch::async, [&] { return recorder.run(stop, {}); });
    std::atomic<uint64_t> taken{0};
    std::thread flow([&] {
        for (uint32_t i = 0; !bus.closed(); ++i)
        {
            taken += bus.deliver(message_on("Command", i));
        }
    });
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         taken < 1000 && std::chrono::steady_clock::now() < deadline;)
    {
        std::this_thread::yield();
    }
    stop.request();
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    const RecordingSummary summary = run.get();
    flow.join();
    EXPECT_EQ(files.files().front().messages.size() + summary.written.dropped, taken.load());
    EXPECT_EQ(summary.written.messages, files.files().front().messages.size());
}

// With `all`, each topic of the wire type that discovery finds is recorded
// from the look after it appeared; topics of other types are not.
TEST(Recorder, WithAllRecordsEachWireTopicThatAppears)
{
    RecordingBus bus;
    MemoryFiles files;
    RecorderSettings settings = settings_for({});
    settings.all = true;
    Recorder recorder(bus, files, settings);
    bus.add_topic("Early");
    bus.add_topic("Other", "other::Type");
    TestStop stop;
    auto run = std::async(std::launch::async, [&] { return recorder.run(stop, {}); });
    const auto subscribed = [&](std::size_t count) {
        for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;)
        {
            if (bus.subscriptions().size() >= count)
            {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    ASSERT_TRUE(subscribed(1));
    bus.add_topic("Late");
    ASSERT_TRUE(subscribed(2));
    stop.request();
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    std::vector<std::string> topics;
    for (const auto& subscription : bus.subscriptions())
    {
        topics.push_back(subscription.topic);
    }
    EXPECT_EQ(topics, (std::vector<std::string>{"Early", "Late"}));
}

// A recording ends by itself at its duration, and once its file is full
// (saying so in its failure line).
TEST(Recorder, EndsAtItsDurationOrItsFullFile)
{
    {
        RecordingBus bus;
        MemoryFiles files;
        RecorderSettings settings = settings_for({"Command"});
        settings.duration = 100ms;
        Recorder recorder(bus, files, settings);
        TestStop stop;
        auto run = std::async(std::launch::async, [&] { return recorder.run(stop, {}); });
        EXPECT_EQ(run.wait_for(10s), std::future_status::ready);
    }
    {
        RecordingBus bus;
        MemoryFiles files;
        RecorderSettings settings = settings_for({"Command"});
        settings.files.max_file_bytes = 1;
        Recorder recorder(bus, files, settings);
        TestStop stop;
        auto run = std::async(std::launch::async, [&] { return recorder.run(stop, {}); });
        bus.deliver(message_on("Command", 1));
        ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
        const RecordingSummary summary = run.get();
        EXPECT_TRUE(summary.written.full);
        EXPECT_EQ(summary.failure_line(),
                  "moxel record: \"bus.mcap\" reached the size limit of --max-size; recording ended");
    }
}

// What cannot be recorded is refused before anything is: a filter that
// is not one (the bus client ended with it), a first file that cannot be
// made (no subscription made).
TEST(Recorder, RefusesABadFilterOrFirstFileBeforeRecordingAnything)
{
    {
        RecordingBus bus;
        MemoryFiles files;
        bus.refuse_filter("dest ==");
        RecorderSettings settings = settings_for({"Command"});
        settings.filter = "dest ==";
        EXPECT_THROW(Recorder(bus, files, settings), std::invalid_argument);
        EXPECT_TRUE(bus.closed());
    }
    {
        RecordingBus bus;
        MemoryFiles files;
        files.refuse("bus.mcap");
        EXPECT_THROW(Recorder(bus, files, settings_for({"Command"})), McapError);
        EXPECT_TRUE(bus.subscriptions().empty());
    }
}

// Once a second, when asked for: what is recorded so far, of which topics,
// into which file.
TEST(Recorder, SaysEverySecondWhatItRecorded)
{
    RecordingBus bus;
    MemoryFiles files;
    Recorder recorder(bus, files, settings_for({"Command"}));
    std::mutex mutex;
    std::vector<std::string> lines;
    RecorderReport report;
    report.status = [&](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
    };
    TestStop stop;
    auto run = std::async(std::launch::async, [&] { return recorder.run(stop, report); });
    bus.deliver(message_on("Command", 1));
    const auto said_it = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return std::any_of(lines.begin(), lines.end(),
                           [](const std::string& line) { return line.find("[Command 1 (") != std::string::npos; });
    };
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         !said_it() && std::chrono::steady_clock::now() < deadline;)
    {
        std::this_thread::sleep_for(10ms);
    }
    stop.request();
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(said_it());
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(lines.front().rfind("moxel record: 1 s, ", 0), 0u) << lines.front();
    EXPECT_NE(lines.back().find(" message(s) [Command 1 ("), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find(")], \"bus.mcap\" "), std::string::npos) << lines.back();
}

}  // namespace
