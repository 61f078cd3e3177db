// What moxel record, info, cat and play say of files they cannot use, and of
// a recording cut short: one line naming the file and the fault, exit code 2;
// a cut recording is read up to its last whole chunk.
#include "BusPeer.h"
#include "BusTest.h"
#include "McapFile.h"
#include "NamespaceHost.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

using namespace moxel_test;

namespace {

// A recording of `messages` 4-byte commands, a chunk of them every 10.
std::string write_recording(const std::string& path, uint32_t messages)
{
    moxel::record::WriterOptions options;
    moxel::record::McapWriter writer(path, options);
    const uint16_t schema = writer.add_schema("moxel::BusMessage", "omgidl", "module moxel { struct BusMessage {}; };");
    const uint16_t channel = writer.add_channel(schema, "Command", "cdr");
    for (uint32_t i = 0; i < messages; ++i)
    {
        moxel::record::Message message;
        message.channel_id = channel;
        message.sequence = i + 1;
        message.log_time = message.publish_time = 1000000000ull * (i + 1);
        // source "S", dest "D", type "c", aux1 "", aux2 "", data 4 bytes
        message.data = {0, 1, 0, 0, 2, 0, 0, 0, 'S', 0, 0, 0, 2, 0, 0, 0, 'D', 0, 0, 0, 2, 0, 0, 0, 'c', 0, 0, 0,
                        1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 1, 2, 3, static_cast<uint8_t>(i)};
        writer.write(message);
        if (i % 10 == 9)
        {
            writer.close_chunk();
        }
    }
    writer.finish();
    return path;
}

// Where the `n`th Chunk record (opcode 0x06) of an MCAP file starts, walking
// its records from the magic: opcode, 8-byte length, content.
std::uintmax_t chunk_start(const std::string& path, int n)
{
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::size_t at = 8;
    while (at + 9 <= bytes.size())
    {
        uint64_t length = 0;
        for (int i = 7; i >= 0; --i)
        {
            length = length << 8 | static_cast<uint8_t>(bytes[at + 1 + static_cast<std::size_t>(i)]);
        }
        if (bytes[at] == 0x06 && --n == 0)
        {
            return at;
        }
        at += 9 + length;
    }
    throw std::runtime_error("no such chunk in " + path);
}

TEST(RecordTool, RefusesWhatItCannotWriteInOneLine)
{
    moxel_harness::PrivateFolder folder;
    const std::string existing = write_recording(folder.file("existing.mcap"), 1);
    const std::string domain = std::to_string(test_domain());
    const struct
    {
        std::vector<std::string> args;
        const char* said;
    } cases[] = {
        {{"record", "Command", "-o", existing}, "\"" /* the path */},
        {{"record", "Command", "-o", folder.file("missing/x.mcap")}, "No such file or directory"},
        {{"record", "Command", "-o", "/dev/full", "--force"}, "No space left on device"},
        {{"record", "-o", folder.file("y.mcap")}, "name the topics to record, or --all"},
        {{"record", "Command", "-o", folder.file("z.mcap"), "--compression", "brotli"}, "brotli"},
    };
    for (const auto& c : cases)
    {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--domain", domain});
        const auto run = run_moxel(args);
        EXPECT_EQ(run.exit_code, 2) << args[3];
        EXPECT_TRUE(run.printed(c.said)) << args[3] << ": " << (run.lines.empty() ? "(nothing)" : run.lines.back());
    }
    EXPECT_TRUE(run_moxel({"record", "Command", "-o", existing, "--domain", domain}).printed("--force replaces it"));
    EXPECT_EQ(std::filesystem::file_size(existing), std::filesystem::file_size(write_recording(folder.file("again.mcap"), 1)))
        << "the existing file was changed";
}

TEST(RecordTool, ReadersNameTheByteOffsetOfABadFile)
{
    moxel_harness::PrivateFolder folder;
    const std::string garbage = folder.file("garbage.mcap");
    std::ofstream(garbage) << "this is not a recording at all";
    const std::string good = write_recording(folder.file("good.mcap"), 30);
    const std::string flipped = folder.file("flipped.mcap");
    std::filesystem::copy_file(good, flipped);
    {
        // A byte inside the first chunk's compressed records: its CRC no longer matches.
        std::fstream file(flipped, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(200);
        file.put('\x5a');
    }
    for (const char* command : {"info", "cat", "play"})
    {
        for (const std::string& file : {garbage, flipped, folder.file("absent.mcap")})
        {
            const auto run = run_moxel({"--domain", std::to_string(test_domain()), command, file});
            EXPECT_EQ(run.exit_code, 2) << command << " " << file;
            ASSERT_FALSE(run.lines.empty());
            EXPECT_NE(run.lines.back().find(file), std::string::npos) << run.lines.back();
            if (file != folder.file("absent.mcap"))
            {
                EXPECT_NE(run.lines.back().find("at byte"), std::string::npos) << run.lines.back();
            }
        }
    }
}

TEST(RecordTool, ACutRecordingIsReadUpToItsLastWholeChunk)
{
    moxel_harness::PrivateFolder folder;
    const std::string file = write_recording(folder.file("cut.mcap"), 30);
    // Inside the third chunk: two whole chunks stay.
    std::filesystem::resize_file(file, chunk_start(file, 3) + 20);

    const auto cut_info = run_moxel({"info", file});
    EXPECT_EQ(cut_info.exit_code, 0);
    EXPECT_TRUE(cut_info.printed("incomplete: 20 messages in 2 chunks recovered (the file ends at byte"))
        << (cut_info.lines.empty() ? "" : cut_info.lines.front());
    const auto cat = run_moxel({"cat", file});
    EXPECT_EQ(cat.exit_code, 0);
    EXPECT_EQ(std::count_if(cat.lines.begin(), cat.lines.end(),
                            [](const std::string& line) { return line.rfind("Command from S to D", 0) == 0; }),
              20);
    EXPECT_TRUE(cat.printed("is incomplete: 20 messages in 2 chunks recovered"));
}

// --start and --duration pick a window of the recording by its times; a
// recording of one message a second is played at --rate 1000.
TEST(RecordTool, PlayPublishesTheWindowItIsGiven)
{
    moxel_harness::PrivateFolder folder;
    const std::string file = write_recording(folder.file("seconds.mcap"), 30);
    const uint32_t domain = test_domain();
    auto echo = start_echo(domain, "Command", {"--duration", "20"});
    const auto played = run_moxel({"play", file, "--start", "5", "--duration", "10", "--rate", "1000",
                                   "--wait-subscribers", "1", "--domain", std::to_string(domain)});
    ASSERT_EQ(played.exit_code, 0) << (played.lines.empty() ? "" : played.lines.back());
    EXPECT_TRUE(played.printed("moxel play: 11 message(s) on 1 topic(s)"));
    // 5 s to 15 s after the first message: messages 5 to 15, whose data ends in their index.
    for (uint8_t i = 5; i <= 15; ++i)
    {
        EXPECT_EQ(next_json_line(*echo, 10s), echo_json("Command", "S", "D", "c", "", "", {1, 2, 3, i}));
    }
}

// A disk that fills while recording: one line naming the file and the
// fault, exit code 2, and what was written before is readable.
TEST(RecordTool, AFullDiskEndsTheRecordingAndLeavesItReadable)
{
    if (const std::string reason = moxel_harness::namespace_hosts_unavailable(); !reason.empty())
    {
        GTEST_SKIP() << reason << "; a small disk is a tmpfs in a private mount namespace";
    }
    moxel_harness::PrivateFolder folder;
    const std::string small = folder.file("small");
    std::filesystem::create_directory(small);
    const uint32_t domain = test_domain();
    // The tmpfs exists only in the recorder's namespace: the file is copied out when it ends.
    ChildProcess recorder({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                           "mount -t tmpfs -o size=1m none \"$1\" && \"$2\" record Command -o \"$1/full.mcap\" "
                           "--compression none --chunk-size 262144 --verbose --domain \"$3\"; code=$?; cp \"$1/full.mcap\" \"$4\"; "
                           "exit $code",
                           "sh", small, program_path("moxel"), std::to_string(domain), folder.file("copy.mcap")},
                          true);
    ASSERT_TRUE(recorder.wait_for_line_containing("moxel: subscription to \"Command\" created", 20s));
    auto publisher = make_client(domain, "Pold_Service");
    publisher->create_pub("Command");
    ASSERT_TRUE(publisher->wait_for_subscribers("Command", 1, 10s));
    auto payload = std::vector<uint8_t>(64 * 1024, 0x5A);
    // 2 MiB into 1 MiB of disk; the recorder ends on its own.
    for (uint32_t i = 0; i < 32; ++i)
    {
        publisher->publish("Command", "Pold_Service", "Vesk_Service", "command", payload.data(), payload.size(),
                           std::to_string(i), "");
    }
    EXPECT_TRUE(recorder.wait_for_line_containing("No space left on device", 30s));
    EXPECT_EQ(recorder.wait_exit(30s), 2);
    const auto info = run_moxel({"info", folder.file("copy.mcap"), "--json"});
    ASSERT_EQ(info.exit_code, 0) << (info.lines.empty() ? "" : info.lines.back());
    const auto parsed = nlohmann::json::parse(info.lines.back());
    EXPECT_GT(parsed["messages"], 0u) << "nothing of what was written before the disk filled is readable";
}

}  // namespace
