// moxel record, info, cat and play over real Fast DDS and Cyclone DDS
// processes, the files checked with the official MCAP reader.
#include "BusPeer.h"
#include "BusTest.h"
#include "RecordPeers.h"
#include "NamespaceHost.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <thread>

using namespace moxel_test;
using nlohmann::json;

namespace {

std::string hex(const std::vector<uint8_t>& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (const uint8_t byte : bytes)
    {
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

// The aux1 indexes of the messages of `source` whose payload has `data_size` bytes, in file order.
std::vector<long> indexes_of(const json& report, const std::string& source, std::size_t data_size)
{
    std::vector<long> indexes;
    for (const auto& message : report["messages"])
    {
        const auto& fields = message["fields"];
        if (fields["source"] == source && fields["data_size"] == data_size)
        {
            indexes.push_back(std::stol(fields["aux1"].get<std::string>()));
        }
    }
    return indexes;
}

std::vector<long> zero_to(long count)
{
    std::vector<long> all(static_cast<std::size_t>(count));
    for (long i = 0; i < count; ++i)
    {
        all[static_cast<std::size_t>(i)] = i;
    }
    return all;
}

const json* message_of(const json& report, const std::string& source, std::size_t data_size)
{
    for (const auto& message : report["messages"])
    {
        if (message["fields"]["source"] == source && message["fields"]["data_size"] == data_size)
        {
            return &message;
        }
    }
    return nullptr;
}

class RecordEveryCompression : public testing::TestWithParam<const char*>
{
};

// 10,000 numbered commands from a Cyclone DDS writer and as many from a
// Moxel writer, then 64 KiB and 4 or 8 MiB payloads from each: every one is
// in the file once, in order per writer, its fields as sent, and the file
// is what the official reader reads with its CRCs valid.
TEST_P(RecordEveryCompression, EveryMessageOnceInOrderIntactAndReadByTheOfficialReader)
{
    constexpr long numbered = 10000;
    const uint32_t domain = test_domain();
    moxel::harness::PrivateFolder folder;
    const std::string file = folder.file("bus.mcap");
    auto recorder = start_recorder(domain, {"Command", "-o", file, "--compression", GetParam()}, 1);

    auto cyclone_writer = cyclone({"send", std::to_string(domain), "Command", "Vesk_Service", "0BAD",
                                   "transient-local", std::to_string(numbered)});
    auto publisher = make_client(domain, "Pold_Service");
    publisher->create_pub("Command");
    ASSERT_TRUE(publisher->wait_for_subscribers("Command", 1, 10s));
    for (uint32_t i = 0; i < numbered; ++i)
    {
        auto data = index_bytes(i);
        publisher->publish("Command", "Pold_Service", "Vesk_Service", "command", data.data(), data.size(),
                           std::to_string(i), "");
    }
    const auto kib64 = pattern_payload(64 * 1024);
    const auto mib4 = pattern_payload(Moxel::max_payload_size);
    publisher->publish("Command", "Pold_Service", "Vesk_Service", "command", const_cast<uint8_t*>(kib64.data()),
                       kib64.size(), "0", "");
    publisher->publish("Command", "Pold_Service", "Vesk_Service", "command", const_cast<uint8_t*>(mib4.data()),
                       mib4.size(), "0", "");
    EXPECT_EQ(cyclone_writer->wait_exit(60s), 0);
    for (const char* size : {"pattern:65536", "pattern:8388608"})
    {
        EXPECT_EQ(cyclone({"send", std::to_string(domain), "Command", "Vesk_Service", size})->wait_exit(60s), 0);
    }
    ASSERT_TRUE(publisher->wait_for_acknowledgments("Command", 30s));
    ASSERT_EQ(stop_recorder(*recorder), 0);

    const json report = check_with_official_reader(file);
    ASSERT_FALSE(report.contains("rejected")) << report.dump();
    EXPECT_EQ(report["complete"], true);
    EXPECT_EQ(report["chunks_with_crc"], report["chunks"]) << "chunks without a CRC";
    EXPECT_EQ(report["data_section_crc"], "valid");
    EXPECT_EQ(report["summary_crc"], "valid");
    EXPECT_EQ(report["indexed_equal"], true) << "the indexed reader and the stream reader disagree";
    ASSERT_EQ(report["schemas"].size(), 1u);
    EXPECT_EQ(report["schemas"][0]["name"], "moxel::BusMessage");
    EXPECT_EQ(report["schemas"][0]["encoding"], "omgidl");
    ASSERT_EQ(report["channels"].size(), 1u);
    EXPECT_EQ(report["channels"][0]["topic"], "Command");
    EXPECT_EQ(report["channels"][0]["message_encoding"], "cdr");
    ASSERT_EQ(report["metadata"].size(), 1u);
    EXPECT_EQ(report["metadata"][0]["name"], "moxel.recording");
    EXPECT_EQ(report["metadata"][0]["metadata"]["domain"], std::to_string(domain));
    EXPECT_NE(report["metadata"][0]["metadata"]["transport"].get<std::string>().find("host-local default"),
              std::string::npos);
    const std::string compression = std::string(GetParam()) == "none" ? "" : GetParam();
    EXPECT_EQ(report["compression"], json::array({compression}));
    ASSERT_EQ(report["message_count"], 2 * numbered + 4);

    EXPECT_EQ(indexes_of(report, "Cyclone_Peer", 2), zero_to(numbered));
    EXPECT_EQ(indexes_of(report, "Pold_Service", 4), zero_to(numbered));
    uint64_t sequence = 0;
    for (const auto& message : report["messages"])
    {
        ASSERT_EQ(message["sequence"], ++sequence) << "sequence numbers of the channel, in file order";
        ASSERT_GE(std::stoull(message["log_time"].get<std::string>()),
                  std::stoull(message["publish_time"].get<std::string>()))
            << "received before it was sent";
        const auto& fields = message["fields"];
        ASSERT_EQ(fields["dest"], "Vesk_Service");
        ASSERT_EQ(fields["type"], "command");
        if (fields["data_size"] == 2)
        {
            ASSERT_EQ(fields["data_head"], "0bad");
        }
        else if (fields["data_size"] == 4)
        {
            ASSERT_EQ(fields["data_head"], hex(index_bytes(std::stoul(fields["aux1"].get<std::string>()))));
        }
    }
    const std::pair<const char*, std::vector<uint8_t>> large[] = {
        {"Cyclone_Peer", kib64}, {"Pold_Service", kib64}, {"Cyclone_Peer", pattern_payload(8u << 20)},
        {"Pold_Service", mib4}};
    for (const auto& [source, payload] : large)
    {
        const json* message = message_of(report, source, payload.size());
        ASSERT_NE(message, nullptr) << source << ": no message of " << payload.size() << " bytes";
        EXPECT_EQ((*message)["fields"]["data_sha256"], sha256_hex(payload.data(), payload.size()))
            << source << ", " << payload.size() << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, RecordEveryCompression, testing::Values("zstd", "lz4", "none"));

// A recorder killed during a flow of 2,000 messages a second leaves a file
// without its summary: the official reader's streaming reader and moxel
// info read it, agree, and recover every message but those of the last
// second (and what was still on its way).
TEST(RecordKilled, LosesAtMostTheLastSecond)
{
    constexpr int rate = 2000;
    const uint32_t domain = test_domain();
    moxel::harness::PrivateFolder folder;
    const std::string file = folder.file("killed.mcap");
    auto recorder = start_recorder(domain, {"Command", "-o", file}, 1);
    auto publisher = make_client(domain, "Pold_Service");
    publisher->create_pub("Command");
    ASSERT_TRUE(publisher->wait_for_subscribers("Command", 1, 10s));

    // Four seconds of the flow, then the kill, mid-flow.
    const auto start = std::chrono::steady_clock::now();
    uint32_t sent = 0;
    for (; sent < 4 * rate; ++sent)
    {
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000000 / rate) * sent);
        auto data = index_bytes(sent);
        publisher->publish("Command", "Pold_Service", "Vesk_Service", "command", data.data(), data.size(),
                           std::to_string(sent), "");
    }
    recorder->send_signal(SIGKILL);
    recorder->wait_exit(10s);

    const json report = check_with_official_reader(file, true);
    ASSERT_FALSE(report.contains("rejected")) << report.dump();
    EXPECT_EQ(report["complete"], false);
    const auto recovered = indexes_of(report, "Pold_Service", 4);
    EXPECT_EQ(recovered, zero_to(static_cast<long>(recovered.size()))) << "the recovered messages are not the first ones";
    // A second, and half a second for what was on its way and the writer's tick.
    EXPECT_GE(recovered.size(), sent - rate * 3 / 2) << "of " << sent << " sent";

    const auto info = run_moxel({"info", file, "--json"});
    ASSERT_EQ(info.exit_code, 0);
    const json parsed = json::parse(info.lines.back());
    EXPECT_EQ(parsed["complete"], false);
    EXPECT_EQ(parsed["messages"], recovered.size()) << "moxel info and the official reader disagree";
    EXPECT_NE(parsed["incomplete_reason"].get<std::string>().find("byte"), std::string::npos);
}

// --max-size with --split: each full file is finished and the next one
// begun; every file stands on its own, and together they hold every message
// once, in order.
TEST(RecordSplit, FullFilesAreFinishedAndTheNextBegun)
{
    constexpr uint32_t messages = 48;  // 3 MiB in 64 KiB payloads
    const uint32_t domain = test_domain();
    moxel::harness::PrivateFolder folder;
    auto recorder = start_recorder(
        domain, {"Command", "-o", folder.file("split.mcap"), "--max-size", "1", "--split", "--compression", "none"}, 1);
    auto publisher = make_client(domain, "Pold_Service");
    publisher->create_pub("Command");
    ASSERT_TRUE(publisher->wait_for_subscribers("Command", 1, 10s));
    auto payload = pattern_payload(64 * 1024);
    for (uint32_t i = 0; i < messages; ++i)
    {
        publisher->publish("Command", "Pold_Service", "Vesk_Service", "command", payload.data(), payload.size(),
                           std::to_string(i), "");
    }
    ASSERT_TRUE(publisher->wait_for_acknowledgments("Command", 20s));
    ASSERT_EQ(stop_recorder(*recorder), 0);

    std::vector<long> indexes;
    int files = 0;
    for (const char* name : {"split-001.mcap", "split-002.mcap", "split-003.mcap", "split-004.mcap"})
    {
        if (!std::filesystem::exists(folder.file(name)))
        {
            break;
        }
        ++files;
        const json report = check_with_official_reader(folder.file(name));
        ASSERT_FALSE(report.contains("rejected")) << name << ": " << report.dump();
        EXPECT_EQ(report["complete"], true) << name;
        EXPECT_EQ(report["channels"].size(), 1u) << name << " has its own channel";
        const auto in_file = indexes_of(report, "Pold_Service", payload.size());
        indexes.insert(indexes.end(), in_file.begin(), in_file.end());
    }
    EXPECT_GE(files, 3);
    EXPECT_EQ(indexes, zero_to(messages));
}

}  // namespace
