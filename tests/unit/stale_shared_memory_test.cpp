// What a new participant removes from /dev/shm before it starts, on a folder of its own.
#include "shared_memory/SharedMemoryHazards.h"
#include "shared_memory/StaleSharedMemory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class StaleSharedMemory : public ::testing::Test
{
public:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("moxel-shm-test-" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path make(const std::string& name, std::size_t size, bool old)
    {
        const fs::path path = dir_ / name;
        std::ofstream(path) << std::string(size, 'x');
        if (old)
        {
            fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(1));
        }
        return path;
    }

    bool exists(const std::string& name) const { return fs::exists(dir_ / name); }

    fs::path dir_;
};

TEST_F(StaleSharedMemory, RemovesOnlyWhatNoLiveProcessCanBeUsing)
{
    make("fastrtps_00112233aabbccdd", 64, true);  // killed owner: its lock file is free
    make("fastrtps_00112233aabbccdd_el", 0, true);
    make("fastrtps_1111111111111111", 64, true);  // live owner holds the lock
    const fs::path live_lock = make("fastrtps_1111111111111111_el", 0, true);
    make("fastrtps_2222222222222222", 64, false);  // too young to judge
    make("fastrtps_2222222222222222_el", 0, false);
    make("fastrtps_port7411", 0, true);  // left empty by a creator that was killed
    make("sem.fastrtps_port7411_mutex", 32, true);
    make("fastrtps_port7413", 52416, true);  // a port in use
    make("fastrtps_port7415", 0, false);  // being created right now
    make("unrelated_file", 0, true);

    const int fd = open(live_lock.c_str(), O_RDONLY);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    const auto removed = moxel::detail::remove_stale_shared_memory(dir_.string());
    close(fd);

    EXPECT_FALSE(exists("fastrtps_00112233aabbccdd"));
    EXPECT_FALSE(exists("fastrtps_00112233aabbccdd_el"));
    EXPECT_FALSE(exists("fastrtps_port7411"));
    EXPECT_FALSE(exists("sem.fastrtps_port7411_mutex"));
    EXPECT_EQ(removed.size(), 4u);
    for (const char* kept : {"fastrtps_1111111111111111", "fastrtps_1111111111111111_el", "fastrtps_2222222222222222",
                             "fastrtps_port7413", "fastrtps_port7415", "unrelated_file"})
    {
        EXPECT_TRUE(exists(kept)) << kept;
    }
}


// Entries other programs or users may leave: the cleanup removes only what is
// provably a stale Fast DDS file of ours, never follows a link, never blocks,
// and the hazard check names what Fast DDS would hang or abort on.
struct Leftover
{
    const char* what;
    std::function<void(StaleSharedMemory&)> make;
    std::vector<std::string> removed;
    /// A text of the hazard sentence; "" when there is none.
    std::string hazard;
};

void PrintTo(const Leftover& leftover, std::ostream* out)
{
    *out << leftover.what;
}

class StaleSharedMemoryLeftovers : public StaleSharedMemory, public ::testing::WithParamInterface<Leftover>
{
};

// Ports of domain 0, participants 0 to 124.
constexpr moxel::detail::PortRange domain_zero_ports{7400, 250};
constexpr uid_t another_user = 65534;

TEST_P(StaleSharedMemoryLeftovers, OnlyProvablyStaleFilesGoAndHazardsAreNamed)
{
    const Leftover& leftover = GetParam();
    leftover.make(*this);
    std::set<std::string> before;
    for (const auto& entry : fs::directory_iterator(dir_))
    {
        before.insert(entry.path().filename().string());
    }

    const auto removed = moxel::detail::remove_stale_shared_memory(dir_.string());
    const auto hazard = moxel::detail::find_shared_memory_hazard(dir_.string(), domain_zero_ports);

    std::set<std::string> removed_names;
    for (const auto& path : removed)
    {
        removed_names.insert(fs::path(path).filename().string());
    }
    EXPECT_EQ(removed_names, std::set<std::string>(leftover.removed.begin(), leftover.removed.end()));
    for (const auto& name : before)
    {
        EXPECT_EQ(fs::exists(fs::symlink_status(dir_ / name)), removed_names.count(name) == 0) << name;
    }
    if (leftover.hazard.empty())
    {
        EXPECT_FALSE(hazard) << *hazard;
    }
    else
    {
        ASSERT_TRUE(hazard);
        EXPECT_NE(hazard->find(leftover.hazard), std::string::npos) << *hazard;
    }
}

void old_segment_with_free_lock(StaleSharedMemory& test, const std::string& id)
{
    test.make("fastrtps_" + id, 64, true);
    test.make("fastrtps_" + id + "_el", 0, true);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, StaleSharedMemoryLeftovers,
    ::testing::Values(
        Leftover{"names of every length and overlong port numbers",
                 [](StaleSharedMemory& t) {
                     for (const char* name : {"a", "ab", "fastrtps_", "fastrtps_port", "fastrtps_port_el",
                                              "fastrtps_port99999999999999999999", "sem.", "sem.fastrtps_port_mutex",
                                              "fastrtps_0123456789abcdefg"})
                     {
                         t.make(name, 0, true);
                     }
                 },
                 {}, ""},
        Leftover{"a stale segment of ours", [](StaleSharedMemory& t) { old_segment_with_free_lock(t, "00112233aabbccdd"); },
                 {"fastrtps_00112233aabbccdd", "fastrtps_00112233aabbccdd_el"}, ""},
        Leftover{"a stale segment of another user",
                 [](StaleSharedMemory& t) {
                     old_segment_with_free_lock(t, "00112233aabbccdd");
                     ASSERT_EQ(lchown((t.dir_ / "fastrtps_00112233aabbccdd").c_str(), another_user, another_user), 0);
                 },
                 {}, ""},
        Leftover{"directories, FIFOs and links named like a segment",
                 [](StaleSharedMemory& t) {
                     fs::create_directory(t.dir_ / "fastrtps_1111111111111111");
                     mkfifo((t.dir_ / "fastrtps_2222222222222222").c_str(), 0666);
                     const fs::path victim = t.make("victim", 64, true);
                     fs::create_symlink(victim, t.dir_ / "fastrtps_3333333333333333");
                     for (const char* name : {"fastrtps_1111111111111111", "fastrtps_2222222222222222"})
                     {
                         const timespec old[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
                         utimensat(AT_FDCWD, (t.dir_ / name).c_str(), old, 0);
                     }
                 },
                 {}, ""},
        Leftover{"a segment whose lock is a FIFO",
                 [](StaleSharedMemory& t) {
                     t.make("fastrtps_4444444444444444", 64, true);
                     mkfifo((t.dir_ / "fastrtps_4444444444444444_el").c_str(), 0666);
                 },
                 {}, ""},
        Leftover{"an old empty port of ours",
                 [](StaleSharedMemory& t) {
                     t.make("fastrtps_port7411", 0, true);
                     t.make("fastrtps_port7411_el", 0, true);
                     t.make("sem.fastrtps_port7411_mutex", 32, true);
                 },
                 {"fastrtps_port7411", "fastrtps_port7411_el", "sem.fastrtps_port7411_mutex"}, ""},
        Leftover{"an old empty port of another user",
                 [](StaleSharedMemory& t) {
                     const fs::path path = t.make("fastrtps_port7411", 0, true);
                     ASSERT_EQ(lchown(path.c_str(), another_user, another_user), 0);
                 },
                 {}, "fastrtps_port7411 is an empty port file that its creator never finished"},
        Leftover{"a FIFO as a port", [](StaleSharedMemory& t) { mkfifo((t.dir_ / "fastrtps_port7413").c_str(), 0666); },
                 {}, "fastrtps_port7413 is a FIFO, not a regular file"},
        Leftover{"a link as a port's lock",
                 [](StaleSharedMemory& t) {
                     fs::create_symlink(t.make("victim", 64, true), t.dir_ / "fastrtps_port7413_el");
                 },
                 {}, "fastrtps_port7413_el is a symbolic link, not a regular file"},
        Leftover{"a FIFO as a port of another domain",
                 [](StaleSharedMemory& t) { mkfifo((t.dir_ / "fastrtps_port7661").c_str(), 0666); }, {}, ""},
        Leftover{"garbage as a port's semaphore",
                 [](StaleSharedMemory& t) {
                     std::ofstream(t.dir_ / "sem.fastrtps_port7413_mutex") << std::string(32, '\x5A');
                 },
                 {}, "sem.fastrtps_port7413_mutex does not hold a semaphore"},
        Leftover{"a semaphore as Fast DDS leaves it",
                 [](StaleSharedMemory& t) {
                     // Value 1 (unlocked), no waiters, the shared futex flag word.
                     std::string bytes(32, '\0');
                     bytes[0] = 1;
                     bytes[8] = char(0x80);
                     std::ofstream(t.dir_ / "sem.fastrtps_port7413_mutex") << bytes;
                 },
                 {}, ""},
        Leftover{"ten thousand unrelated files",
                 [](StaleSharedMemory& t) {
                     for (int i = 0; i < 10000; ++i)
                     {
                         std::ofstream(t.dir_ / ("unrelated-" + std::to_string(i)));
                     }
                 },
                 {}, ""}));

}  // namespace
