// Members on a host whose /dev/shm is small, full or holds what other
// programs left there: each runs in a private mount and network namespace
// with a tmpfs of its own on /dev/shm (the host's is never touched), so
// domain 0 here is this test's alone.
#include "BusPeer.h"
#include "BusTest.h"
#include "PrivateHost.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace moxel_test;

namespace {

constexpr uint64_t mib = 1024 * 1024;
constexpr uint32_t service_domain = 0;

const std::string command_line =
    echo_json("Command", "Vesk_Service", "Pold_Service", "command", "", "", {0x55, 0xAA, 0x55, 0xAA});

#define ENTER_PRIVATE_HOST(shm_bytes)                                                      \
    if (const std::string problem = enter_private_host(shm_bytes); !problem.empty())       \
    {                                                                                      \
        GTEST_SKIP() << "the shared-memory host test is skipped: " << problem;            \
    }

bool printed(const ChildProcess& process, const std::string& text)
{
    for (const auto& line : process.lines())
    {
        if (line.find(text) != std::string::npos)
        {
            return true;
        }
    }
    return false;
}

TEST(SharedMemoryHost, ThirtyTwoMembersAndTheServiceShareA64MiBShmAndAllStayAlive)
{
    ENTER_PRIVATE_HOST(64 * mib);
    std::vector<std::unique_ptr<ChildProcess>> peers;
    for (int i = 0; i < 32; ++i)
    {
        peers.push_back(start_echo(service_domain, "Command", {"--filter", "dest = 'Pold_Service'"}));
        EXPECT_TRUE(printed(*peers.back(), "uses the host-local default transport: shared memory"))
            << "member " << i << " did not get shared memory";
    }
    auto service = start_vesk_service();
    EXPECT_TRUE(printed(*service, "uses the host-local default transport: shared memory"));

    for (std::size_t i = 0; i < peers.size(); ++i)
    {
        // Once discovery among the 33 matched them, however long that takes here.
        EXPECT_EQ(json_line_once_matched(*peers[i], 0, *service, 10s), command_line) << "member " << i;
    }
    for (std::size_t i = 0; i < peers.size(); ++i)
    {
        EXPECT_FALSE(peers[i]->wait_exit(0ms)) << "member " << i << " ended with " << *peers[i]->wait_exit(0ms);
    }
    EXPECT_FALSE(service->wait_exit(0ms)) << "vesk_service ended";
}

TEST(SharedMemoryHost, ShmTooSmallForOneSegmentGivesAWarningAndCommandsOverUdp)
{
    ENTER_PRIVATE_HOST(512 * 1024);
    auto peer = start_echo(service_domain, "Command", {"--filter", "dest = 'Pold_Service'"});
    auto service = start_vesk_service();
    EXPECT_TRUE(printed(*service, "moxel: warning: /dev/shm has 512 KiB free, too little for a shared-memory segment"));
    EXPECT_TRUE(printed(*service, "starting without shared memory"));
    EXPECT_EQ(json_line_once_matched(*peer, 0, *service, 10s), command_line);
    EXPECT_FALSE(service->wait_exit(0ms)) << "vesk_service ended";
}

// Fast DDS 2.9.1 warns "Buffer is being invalidated, segment_size may be
// insufficient" at the first sample of every new segment, whatever its size.
const std::string segment_warning = "Buffer is being invalidated";

/// Reads what `process` still prints until it ends; its exit code.
std::optional<int> read_to_end(ChildProcess& process)
{
    while (process.read_line(10s))
    {
    }
    return process.wait_exit(10s);
}

TEST(SharedMemoryHost, TheFirstSamplesOfNewSegmentsRaiseNoSegmentWarning)
{
    ENTER_PRIVATE_HOST(64 * mib);
    auto echo = start_echo(service_domain, "Command", {"--verbose", "--count", "2"});
    LogRecord log;
    {
        auto client = make_client(service_domain, "shm-first-sample", log.function());
        client->create_pub("Command");
        ASSERT_TRUE(client->wait_for_subscribers("Command", 1, 10s));
        std::vector<uint8_t> small(2, 0x01), large(64 * 1024, 0x02);
        client->publish("Command", "a", "b", "command", small.data(), small.size(), "", "");
        client->publish("Command", "a", "b", "command", large.data(), large.size(), "", "");
        ASSERT_TRUE(client->wait_for_acknowledgments("Command", 10s));
    }
    EXPECT_EQ(read_to_end(*echo), 0);
    EXPECT_TRUE(printed(*echo, "uses the host-local default transport: shared memory"));
    EXPECT_FALSE(printed(*echo, segment_warning)) << "the subscriber warned of its segment";
    EXPECT_TRUE(log.lines_with({segment_warning}).empty()) << log.lines_with({segment_warning})[0];
}

// A reader that takes nothing (a stopped process) while a writer's samples
// fill its segment: the reclaim is real, and said as such.
TEST(SharedMemoryHost, ASegmentFullOfSamplesNoReaderTookIsNamed)
{
    ENTER_PRIVATE_HOST(64 * mib);
    auto echo = start_echo(service_domain, "Command");
    LogRecord log;
    {
        auto client = make_client(service_domain, "shm-full-segment", log.function());
        client->create_pub("Command");
        ASSERT_TRUE(client->wait_for_subscribers("Command", 1, 10s));
        echo->send_signal(SIGSTOP);
        std::vector<uint8_t> payload(256 * 1024, 0x03);
        // The segment is a share of the 64 MiB: a few MiB at most.
        for (int i = 0; i < 64 && log.lines_with({segment_warning}).empty(); ++i)
        {
            client->publish("Command", "a", "b", "command", payload.data(), payload.size(), "", "");
        }
        EXPECT_TRUE(log.wait_for({segment_warning, "full of samples that a reader had not taken yet"}, 1, 10s));
        echo->send_signal(SIGCONT);
    }
}

// What another program left in /dev/shm, and what a starting member must do with it.
struct HostileEntry
{
    const char* what;
    std::function<void()> make;
    /// Text of the warning that takes shared memory out; "" when the member keeps it.
    std::string warning;
    /// Paths that must be gone afterwards (the stale ones) and that must stay.
    std::vector<std::string> removed, kept;
};

void PrintTo(const HostileEntry& entry, std::ostream* out)
{
    *out << entry.what;
}

// Port files of participant 0 on domain 0, the first the member will take.
const std::string port = "/dev/shm/fastrtps_port7411";

void write_file(const std::string& path, const std::string& bytes, bool old)
{
    std::ofstream(path, std::ios::binary) << bytes;
    if (old)
    {
        const timespec times[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
        utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
}

class HostileShmEntry : public ::testing::TestWithParam<HostileEntry>
{
};

TEST_P(HostileShmEntry, MemberStartsRemovesOnlyWhatIsStaleAndWarnsNamingTheHazard)
{
    ENTER_PRIVATE_HOST(64 * mib);
    const HostileEntry& entry = GetParam();
    entry.make();

    ChildProcess member({program_path("moxel"), "echo", "Command", "--timeout", "1", "--verbose", "--domain",
                         std::to_string(service_domain)},
                        true);
    while (member.read_line(10s))
    {
    }
    ASSERT_EQ(member.wait_exit(10s), 0) << "the member did not start and end cleanly";
    if (entry.warning.empty())
    {
        EXPECT_TRUE(printed(member, "uses the host-local default transport: shared memory"));
        EXPECT_FALSE(printed(member, "moxel: warning:"));
    }
    else
    {
        EXPECT_TRUE(printed(member, "moxel: warning: " + entry.warning + ": starting without shared memory"));
    }
    for (const auto& path : entry.removed)
    {
        EXPECT_NE(access(path.c_str(), F_OK), 0) << path << " is still there";
    }
    for (const auto& path : entry.kept)
    {
        struct stat status
        {
        };
        EXPECT_EQ(lstat(path.c_str(), &status), 0) << path << " was removed";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Entries, HostileShmEntry,
    ::testing::Values(
        HostileEntry{"a short name", [] { write_file("/dev/shm/ab", "", false); }, "", {}, {"/dev/shm/ab"}},
        HostileEntry{"a FIFO as the port", [] { mkfifo(port.c_str(), 0666); },
                     port + " is a FIFO, not a regular file", {}, {port}},
        HostileEntry{"a FIFO as the port's lock", [] { mkfifo((port + "_el").c_str(), 0666); },
                     port + "_el is a FIFO, not a regular file", {}, {port + "_el"}},
        HostileEntry{"a link as the port", [] { symlink("/etc/hostname", port.c_str()); },
                     port + " is a symbolic link, not a regular file", {}, {port, "/etc/hostname"}},
        HostileEntry{"garbage as the port's semaphore",
                     [] { write_file("/dev/shm/sem.fastrtps_port7411_mutex", std::string(32, '\x5A'), true); },
                     "/dev/shm/sem.fastrtps_port7411_mutex does not hold a semaphore", {},
                     {"/dev/shm/sem.fastrtps_port7411_mutex"}},
        HostileEntry{"an empty port whose creator died just now", [] { write_file(port, "", false); },
                     port + " is an empty port file that its creator never finished (Fast DDS would wait on it forever)", {},
                     {port}},
        HostileEntry{"an empty port left long ago", [] { write_file(port, "", true); }, "", {port}, {}},
        HostileEntry{"a directory named like a segment",
                     [] {
                         mkdir("/dev/shm/fastrtps_0123456789abcdef", 0777);
                         const timespec times[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
                         utimensat(AT_FDCWD, "/dev/shm/fastrtps_0123456789abcdef", times, 0);
                     },
                     "", {}, {"/dev/shm/fastrtps_0123456789abcdef"}}));

}  // namespace
