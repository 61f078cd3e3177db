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
// consecutive messages ending at `last`; their numbers.
std::vector<long> check_snapshot(const std::string& file, long last)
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
    }
    return numbers;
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

// Three seconds at 500 messages a second into a recorder that keeps one:
// `moxel snapshot` writes the last second, SIGUSR1 the next snapshot; the
// requests file goes with the recorder.
TEST(RecordSnapshot, TheLastSecondsAreWrittenOnEachRequest)
{
    const uint32_t domain = test_domain();
    moxel::harness::PrivateFolder folder;
    const std::string output = folder.file("flight.mcap");
    auto recorder = start_recorder(domain, {"Command", "-o", output, "--snapshot", "1"}, 1);
    auto publisher = make_client(domain, "Pold_Service");
    publisher->create_pub("Command");
    ASSERT_TRUE(publisher->wait_for_subscribers("Command", 1, 10s));
    constexpr uint32_t count = 1500;
    publish_numbered(*publisher, count, std::chrono::microseconds(2000));
    // What the recorder's subscription took is in its queue by then.
    std::this_thread::sleep_for(300ms);

    const auto asked = run_moxel({"snapshot", output});
    ASSERT_EQ(asked.exit_code, 0) << (asked.lines.empty() ? "" : asked.lines.back());
    ASSERT_EQ(asked.lines.back(), folder.file("flight-001.mcap"));
    EXPECT_TRUE(recorder->wait_for_line_containing("snapshot of", 10s));
    const std::vector<long> first = check_snapshot(folder.file("flight-001.mcap"), count - 1);
    // The second before the request, less the 300 ms after the flow.
    EXPECT_GE(first.size(), 250u);
    EXPECT_LE(first.size(), 520u);

    recorder->send_signal(SIGUSR1);
    EXPECT_TRUE(recorder->wait_for_line_containing("into \"" + folder.file("flight-002.mcap") + "\"", 10s));
    const std::vector<long> second = check_snapshot(folder.file("flight-002.mcap"), count - 1);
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
    std::this_thread::sleep_for(300ms);

    const auto asked = run_moxel({"snapshot", output});
    ASSERT_EQ(asked.exit_code, 0) << (asked.lines.empty() ? "" : asked.lines.back());
    const std::vector<long> kept = check_snapshot(asked.lines.back(), count - 1);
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
