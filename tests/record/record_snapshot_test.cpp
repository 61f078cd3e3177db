// moxel record --snapshot over real processes: the last seconds kept in
// memory, within their budget, and written as a complete file on each
// request (moxel snapshot, SIGUSR1), which the official reader reads.
#include "BusPeer.h"
#include "BusTest.h"
#include "NamespaceHost.h"
#include "RecordPeers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <thread>

using namespace moxel_test;
using nlohmann::json;

namespace {

// The aux1 numbers of the messages in the file, in file order.
std::vector<long> numbers_in(const json& report)
{
    std::vector<long> numbers;
    for (const auto& message : report["messages"])
    {
        numbers.push_back(std::stol(message["fields"]["aux1"].get<std::string>()));
    }
    return numbers;
}

// A complete file that the official reader reads with its CRCs valid, of
// consecutive messages ending at `last`, logged within `window_s` of each
// other; their numbers.
std::vector<long> check_snapshot(const std::string& file, long last, double window_s)
{
    const json report = check_with_official_reader(file);
    EXPECT_FALSE(report.contains("rejected")) << report.dump();
    EXPECT_EQ(report["complete"], true);
    EXPECT_EQ(report["data_section_crc"], "valid");
    EXPECT_EQ(report["summary_crc"], "valid");
    EXPECT_EQ(report["channels"].size(), 1u);
    EXPECT_EQ(report["metadata"][0]["name"], "moxel.recording");
    const std::vector<long> numbers = numbers_in(report);
    for (std::size_t i = 1; i < numbers.size(); ++i)
    {
        EXPECT_EQ(numbers[i], numbers[i - 1] + 1) << "a gap in " << file;
    }
    EXPECT_FALSE(numbers.empty());
    if (!numbers.empty())
    {
        EXPECT_EQ(numbers.back(), last) << file;
        const auto& messages = report["messages"];
        const double span_s = double(std::stoull(messages.back()["log_time"].get<std::string>()) -
                                     std::stoull(messages.front()["log_time"].get<std::string>())) /
                              1e9;
        EXPECT_LE(span_s, window_s) << file;
    }
    return numbers;
}

// The number of the last message in `file`, as moxel cat reads it; -1 for none.
long last_number_in(const std::string& file)
{
    const auto cat = run_moxel({"cat", file, "--json"});
    for (auto line = cat.lines.rbegin(); line != cat.lines.rend(); ++line)
    {
        if (line->rfind("{\"topic\"", 0) == 0)
        {
            return std::stol(json::parse(*line)["aux1"].get<std::string>());
        }
    }
    return -1;
}

// Asks with `moxel snapshot` until a snapshot holds the flow's last message
// (what the subscription took may still be on its way to the writer's
// memory), a few times at most; the snapshot's file.
std::string snapshot_ending_at(const std::string& output, long last)
{
    std::string file;
    for (int attempt = 0; attempt < 10; ++attempt)
    {
        const auto asked = run_moxel({"snapshot", output});
        EXPECT_EQ(asked.exit_code, 0) << (asked.lines.empty() ? "" : asked.lines.back());
        if (asked.exit_code != 0 || asked.lines.empty())
        {
            return "";
        }
        file = asked.lines.back();
        if (last_number_in(file) == last)
        {
            break;
        }
    }
    return file;
}

void publish_numbered(Moxel& publisher, uint32_t count, std::chrono::microseconds interval,
                      const std::vector<uint8_t>& payload = {})
{
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < count; ++i)
    {
        std::this_thread::sleep_until(start + interval * i);
        std::vector<uint8_t> data = payload.empty() ? index_bytes(i) : payload;
        publisher.publish("Command", "Pold_Service", "Vesk_Service", "command", data.data(), data.size(),
                          std::to_string(i), "");
    }
    ASSERT_TRUE(publisher.wait_for_acknowledgments("Command", 20s));
}

// Four seconds at 400 messages a second into a recorder that keeps three:
// `moxel snapshot` writes the last three seconds (the first messages are
// gone), SIGUSR1 the next snapshot at once; the requests file goes with
// the recorder.
TEST(RecordSnapshot, TheLastSecondsAreWrittenOnEachRequest)
{
    const uint32_t domain = test_domain();
    moxel::harness::PrivateFolder folder;
    const std::string output = folder.file("flight.mcap");
    auto recorder = start_recorder(domain, {"Command", "-o", output, "--snapshot", "3"}, 1);
    auto publisher = make_client(domain, "Pold_Service");
    publisher->create_pub("Command");
    ASSERT_TRUE(publisher->wait_for_subscribers("Command", 1, 10s));
    constexpr uint32_t count = 1600;
    publish_numbered(*publisher, count, std::chrono::microseconds(2500));

    const std::string first_file = snapshot_ending_at(output, count - 1);
    ASSERT_EQ(first_file.rfind(folder.file("flight-0"), 0), 0u) << first_file;
    // The snapshots are flight-001.mcap, flight-002.mcap, ...: SIGUSR1 writes the next one.
    std::string next;
    for (int index = 1; next.empty() || std::filesystem::exists(next); ++index)
    {
        char name[32];
        std::snprintf(name, sizeof name, "flight-%03d.mcap", index);
        next = folder.file(name);
    }
    recorder->send_signal(SIGUSR1);
    EXPECT_TRUE(recorder->wait_for_line_containing("into \"" + next + "\"", 10s));

    const std::vector<long> first = check_snapshot(first_file, count - 1, 3.0);
    ASSERT_FALSE(first.empty());
    EXPECT_GT(first.front(), 0) << "the first messages came more than three seconds before the request";
    const std::vector<long> second = check_snapshot(next, count - 1, 3.0);
    EXPECT_LE(second.size(), first.size()) << "the window moved on, with nothing new";

    ASSERT_EQ(stop_recorder(*recorder), 0);
    EXPECT_FALSE(std::filesystem::exists(output)) << "a snapshot recorder writes no file of its own";
    EXPECT_FALSE(std::filesystem::exists(output + ".snapshots"));
}

// 100 payloads of 64 KiB into a budget of 1 MiB: the snapshot holds the
// last of them that fit.
TEST(RecordSnapshot, MemoryStaysWithinTheBudget)
{
    const uint32_t domain = test_domain();
    moxel::harness::PrivateFolder folder;
    const std::string output = folder.file("budget.mcap");
    auto recorder =
        start_recorder(domain, {"Command", "-o", output, "--snapshot", "600", "--snapshot-budget", "1"}, 1);
    auto publisher = make_client(domain, "Pold_Service");
    publisher->create_pub("Command");
    ASSERT_TRUE(publisher->wait_for_subscribers("Command", 1, 10s));
    constexpr uint32_t count = 100;
    publish_numbered(*publisher, count, std::chrono::microseconds(0), std::vector<uint8_t>(64 * 1024, 0x5A));

    const std::string file = snapshot_ending_at(output, count - 1);
    const std::vector<long> kept = check_snapshot(file, count - 1, 600);
    // 1 MiB holds 15 payloads of 64 KiB with what each costs beside.
    EXPECT_EQ(kept.size(), 15u);
    ASSERT_EQ(stop_recorder(*recorder), 0);
}

TEST(RecordSnapshot, ARequestWithoutARecorderIsRefusedInOneLine)
{
    moxel::harness::PrivateFolder folder;
    const std::string output = folder.file("none.mcap");
    const auto asked = run_moxel({"snapshot", output});
    EXPECT_EQ(asked.exit_code, 2);
    ASSERT_EQ(asked.lines.size(), 1u);
    EXPECT_EQ(asked.lines.back(), "moxel snapshot: no recorder keeps snapshots of " + output +
                                      " (moxel record --snapshot -o " + output + " makes " + output +
                                      ".snapshots while it runs)");
}

}  // namespace
