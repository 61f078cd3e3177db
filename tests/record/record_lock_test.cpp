// A recorder holds its file: a second recorder of the same name is refused,
// --force or not, and the first one's recording stays whole; --force puts a
// new file in the name's place, so that it never writes through a link nor
// into a file that another process has open.
#include "BusPeer.h"
#include "BusTest.h"
#include "NamespaceHost.h"
#include "RecordPeers.h"
#include "RecordingFiles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace moxel_test;

namespace {

// Publishes `count` commands numbered from `first` once the recorder's subscription matched.
void publish_commands(Moxel& publisher, uint32_t first, uint32_t count)
{
    for (uint32_t i = first; i < first + count; ++i)
    {
        std::vector<uint8_t> data = index_bytes(i);
        publisher.publish("Command", "Pold_Service", "Vesk_Service", "command", data.data(), data.size(),
                          std::to_string(i), "");
    }
    ASSERT_TRUE(publisher.wait_for_acknowledgments("Command", 10s));
}

nlohmann::json info_of(const std::string& file)
{
    const auto info = run_moxel({"info", file, "--json"});
    EXPECT_EQ(info.exit_code, 0) << (info.lines.empty() ? "(nothing)" : info.lines.back());
    nlohmann::json parsed =
        info.lines.empty() ? nlohmann::json() : nlohmann::json::parse(info.lines.back(), nullptr, false);
    return parsed.is_object() ? parsed : nlohmann::json::object();
}

std::string contents_of(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

TEST(RecordLock, ASecondRecorderOfTheSameFileIsRefusedAndTheFirstRecordingStaysWhole)
{
    moxel::harness::PrivateFolder folder;
    const std::string plain = folder.file("plain.mcap");
    const std::string split = folder.file("split.mcap");
    const struct
    {
        const char* what;
        std::vector<std::string> first;
        std::string file;  // the first recorder's, which the second one names
        std::vector<std::string> second;
    } cases[] = {
        {"the same file", {"-o", plain}, plain, {"-o", plain}},
        {"the same file, --force", {"-o", plain, "--force"}, plain, {"-o", plain, "--force"}},
        {"the same split recording, --force",
         {"-o", split, "--max-size", "1", "--split"},
         folder.file("split-001.mcap"),
         {"-o", split, "--max-size", "1", "--split", "--force"}},
        {"a split recording's file by its own name, --force",
         {"-o", split, "--max-size", "1", "--split", "--force"},
         folder.file("split-001.mcap"),
         {"-o", folder.file("split-001.mcap"), "--force"}},
    };
    const uint32_t domain = test_domain();
    for (const auto& each : cases)
    {
        SCOPED_TRACE(each.what);
        std::vector<std::string> first{"Command"};
        first.insert(first.end(), each.first.begin(), each.first.end());
        auto recorder = start_recorder(domain, first, 1);
        // Made after the recorder, so that the match it waits for is this recorder's.
        auto publisher = make_client(domain, "Pold_Service");
        publisher->create_pub("Command");
        ASSERT_TRUE(publisher->wait_for_subscribers("Command", 1, 10s));
        publish_commands(*publisher, 0, 10);

        std::vector<std::string> second{"record", "Command", "--duration", "1", "--domain", std::to_string(domain)};
        second.insert(second.end(), each.second.begin(), each.second.end());
        const auto refused = run_moxel(second);
        EXPECT_EQ(refused.exit_code, 2);
        EXPECT_TRUE(refused.printed("it is being written (another writer holds its lock)"))
            << (refused.lines.empty() ? "(nothing)" : refused.lines.back());

        publish_commands(*publisher, 10, 10);
        EXPECT_EQ(stop_recorder(*recorder), 0);
        const nlohmann::json info = info_of(each.file);
        EXPECT_EQ(info["complete"], true) << info.dump();
        EXPECT_EQ(info["messages"], 20) << info.dump();
        std::filesystem::remove(each.file);
    }
}

TEST(RecordLock, ForceReplacesTheNameNeverWhatItLeadsTo)
{
    moxel::harness::PrivateFolder folder;
    const std::string earlier = "earlier contents, kept";
    const struct
    {
        const char* what;
        // Makes what stands at the path; returns the path of the old bytes to check.
        std::function<std::string(const std::string& path)> make;
    } cases[] = {
        {"a symbolic link to a file",
         [&](const std::string& path) {
             const std::string target = folder.file("target");
             std::ofstream(target) << earlier;
             std::filesystem::create_symlink(target, path);
             return target;
         }},
        {"a file with a second name",
         [&](const std::string& path) {
             std::ofstream(path) << earlier;
             const std::string other = folder.file("other-name");
             std::filesystem::create_hard_link(path, other);
             return other;
         }},
    };
    const uint32_t domain = test_domain();
    for (const auto& each : cases)
    {
        SCOPED_TRACE(each.what);
        const std::string path = folder.file("replaced.mcap");
        const std::string old_bytes = each.make(path);
        // A reader that has the old file open, as another process may.
        const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        const auto recorded =
            run_moxel({"record", "Command", "-o", path, "--force", "--duration", "1", "--domain", std::to_string(domain)});
        EXPECT_EQ(recorded.exit_code, 0) << (recorded.lines.empty() ? "(nothing)" : recorded.lines.back());
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
        EXPECT_EQ(info_of(path)["complete"], true);
        EXPECT_EQ(contents_of(old_bytes), earlier);
        char held[64] = {};
        EXPECT_EQ(::pread(reader, held, sizeof held, 0), static_cast<ssize_t>(earlier.size()));
        EXPECT_EQ(std::string(held), earlier);
        ::close(reader);
        for (const auto& file : std::filesystem::directory_iterator(folder.path()))
        {
            std::filesystem::remove(file.path());
        }
    }
}

}  // namespace
