// What moxel record, info, cat and play say of files they cannot use, and of
// a recording cut short: one line naming the file and the fault, exit code 2,
// at once (what is not a regular file is never opened to wait on, and no
// file is decompressed far beyond its size); a cut recording is read up to
// its last whole chunk; play publishes nothing of a file that does not read
// cleanly.
#include "BusPeer.h"
#include "BusTest.h"
#include "NamespaceHost.h"
#include "RecordPeers.h"
#include "RecordingFiles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

using namespace moxel_test;

namespace {

TEST(RecordTool, RefusesWhatItCannotWriteInOneLine)
{
    moxel::harness::PrivateFolder folder;
    const std::string existing = write_recording(folder.file("existing.mcap"), 1);
    const std::string fifo = folder.file("fifo.mcap");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::string domain = std::to_string(test_domain());
    const struct
    {
        std::vector<std::string> args;
        const char* said;
    } cases[] = {
        {{"record", "Command", "-o", existing}, "\"" /* the path */},
        {{"record", "Command", "-o", folder.file("missing/x.mcap")}, "No such file or directory"},
        // --force replaces a file or a link, nothing else (and never opens
        // it, where a FIFO would wait for a reader).
        {{"record", "Command", "-o", "/dev/full", "--force"}, "it is a character device, not a file"},
        {{"record", "Command", "-o", fifo, "--force"}, "it is a FIFO, not a file"},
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

TEST(RecordTool, ReadersRefuseWhatIsNoGoodRecordingInOneLineAtOnce)
{
    moxel::harness::PrivateFolder folder;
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
    const std::string fifo = folder.file("fifo.mcap");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::string bomb = write_decompression_bomb(folder.file("bomb.mcap"));
    const struct
    {
        std::string file;
        std::vector<std::string> said;
    } inputs[] = {
        {garbage, {"at byte 0"}},
        {flipped, {"at byte"}},
        {folder.file("absent.mcap"), {"No such file or directory"}},
        {fifo, {"it is a FIFO, not a file"}},
        {"/dev/zero", {"it is a character device, not a file"}},
        // 324 KiB that would decompress to 10 GiB: refused at its first chunk.
        {bomb,
         {"at byte " + std::to_string(chunk_start(bomb, 1)) + ": the Chunk claims an uncompressed_size of 1073741823",
          "may decompress to (256 MiB and 2048 times its size)"}},
        {write_nested_chunk(folder.file("nested.mcap")), {"a Chunk record inside a Chunk"}},
    };
    for (const char* command : {"info", "cat", "play"})
    {
        for (const auto& input : inputs)
        {
            const auto run = run_moxel({"--domain", std::to_string(test_domain()), command, input.file});
            EXPECT_EQ(run.exit_code, 2) << command << " " << input.file;
            ASSERT_EQ(run.lines.size(), 1u) << command << " " << input.file;
            EXPECT_NE(run.lines.back().find(input.file), std::string::npos) << run.lines.back();
            for (const std::string& words : input.said)
            {
                EXPECT_NE(run.lines.back().find(words), std::string::npos) << run.lines.back();
            }
        }
    }
}

// A file whose second chunk is bad: play reads the file through before it
// publishes, so that not even the first chunk's messages go out.
TEST(RecordTool, PlayPublishesNothingOfAFileThatDoesNotReadCleanly)
{
    moxel::harness::PrivateFolder folder;
    const std::string file = write_recording(folder.file("bad-second-chunk.mcap"), 30);
    const std::uintmax_t second_chunk = chunk_start(file, 2);
    {
        // Past the chunk's fields (53 bytes), inside its compressed records.
        std::fstream bytes(file, std::ios::in | std::ios::out | std::ios::binary);
        bytes.seekp(static_cast<std::streamoff>(second_chunk + 70));
        bytes.put('\x5a');
    }
    const uint32_t domain = test_domain();
    auto echo = start_echo(domain, "Command", {"--duration", "30"});
    const auto played = run_moxel(
        {"play", file, "--rate", "1000", "--wait-subscribers", "1", "--domain", std::to_string(domain)});
    EXPECT_EQ(played.exit_code, 2);
    ASSERT_EQ(played.lines.size(), 1u) << (played.lines.empty() ? "(nothing)" : played.lines.front());
    EXPECT_NE(played.lines.back().find("at byte " + std::to_string(second_chunk) + ": the Chunk's records"),
              std::string::npos)
        << played.lines.back();

    // Once play has ended, a message of another writer is the first the subscriber gets.
    auto publisher = make_client(domain, "Pold_Service");
    publisher->create_pub("Command");
    ASSERT_TRUE(publisher->wait_for_subscribers("Command", 1, 10s));
    std::vector<uint8_t> data{9};
    publisher->publish("Command", "Pold_Service", "Vesk_Service", "after", data.data(), data.size(), "", "");
    EXPECT_EQ(next_json_line(*echo, 10s), echo_json("Command", "Pold_Service", "Vesk_Service", "after", "", "", {9}));
}

// CLI11's own check of a positive number names the largest double in full.
TEST(RecordTool, PlayRefusesARateThatIsNoSpeedInOneLine)
{
    moxel::harness::PrivateFolder folder;
    const std::string file = write_recording(folder.file("rate.mcap"), 2);
    for (const char* rate : {"0", "-1", "nan", "inf", "fast"})
    {
        const auto run = run_moxel({"play", file, "--rate", rate, "--domain", std::to_string(test_domain())});
        EXPECT_EQ(run.exit_code, 2) << rate;
        ASSERT_EQ(run.lines.size(), 1u) << rate;
        EXPECT_NE(run.lines.back().find("--rate"), std::string::npos) << run.lines.back();
        EXPECT_LT(run.lines.back().size(), 200u) << run.lines.back();
    }
}

TEST(RecordTool, ACutRecordingIsReadUpToItsLastWholeChunk)
{
    moxel::harness::PrivateFolder folder;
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
    moxel::harness::PrivateFolder folder;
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
    if (const std::string reason = moxel::harness::namespace_hosts_unavailable(); !reason.empty())
    {
        GTEST_SKIP() << reason << "; a small disk is a tmpfs in a private mount namespace";
    }
    moxel::harness::PrivateFolder folder;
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

// Blank 4 MiB payloads, which zstd packs some 12,000 times: past the
// bound the readers set on what a file may decompress to (256 MiB and 2048
// times its size). The recorder keeps every chunk of such a file within
// it, and info, cat and play read the recording whole.
TEST(RecordTool, BlankPayloadsThatZstdPacksPastTheReadersBoundAreReadWhole)
{
    constexpr int count = 100;  // 400 MiB: more than the bound of a file of a few hundred KiB
    const uint32_t domain = test_domain();
    moxel::harness::PrivateFolder folder;
    const std::string file = folder.file("blank.mcap");
    auto recorder = start_recorder(domain, {"Command", "-o", file, "--compression", "zstd"}, 1);
    auto publisher = make_client(domain, "Pold_Service");
    publisher->create_pub("Command");
    ASSERT_TRUE(publisher->wait_for_subscribers("Command", 1, 10s));
    std::vector<uint8_t> blank(Moxel::max_payload_size, 0);
    for (int i = 0; i < count; ++i)
    {
        publisher->publish("Command", "Pold_Service", "Vesk_Service", "command", blank.data(), blank.size(),
                           std::to_string(i), "");
        // In steps that the recorder's queue (256 MiB) holds.
        if (i % 16 == 15)
        {
            ASSERT_TRUE(publisher->wait_for_acknowledgments("Command", 30s));
        }
    }
    ASSERT_TRUE(publisher->wait_for_acknowledgments("Command", 30s));
    ASSERT_EQ(stop_recorder(*recorder), 0);

    const auto info = run_moxel({"info", file, "--json"});
    ASSERT_EQ(info.exit_code, 0) << (info.lines.empty() ? "" : info.lines.back());
    const nlohmann::json parsed = nlohmann::json::parse(info.lines.back());
    EXPECT_EQ(parsed["complete"], true);
    EXPECT_EQ(parsed["messages"], count);
    // zstd while the file stays within the bound, then what cannot pass it.
    EXPECT_EQ(parsed["compression"], "mixed");
    // Each line of cat holds its payload in hex, 12 MiB: only their starts are kept.
    const auto cat = run_program({"/bin/bash", "-c", "set -o pipefail; \"$0\" cat \"$1\" | cut -c1-40",
                                  program_path("moxel"), file});
    EXPECT_EQ(cat.exit_code, 0) << (cat.lines.empty() ? "" : cat.lines.back());
    EXPECT_EQ(std::count_if(cat.lines.begin(), cat.lines.end(),
                            [](const std::string& line) { return line.rfind("Command from Pold_Service", 0) == 0; }),
              count);
    const auto played = run_moxel({"play", file, "--rate", "1000", "--domain", std::to_string(test_domain())});
    EXPECT_EQ(played.exit_code, 0) << (played.lines.empty() ? "" : played.lines.back());
    EXPECT_TRUE(played.printed("moxel play: " + std::to_string(count) + " message(s)"));
}
