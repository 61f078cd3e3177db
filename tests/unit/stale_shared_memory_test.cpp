// What a new participant removes from /dev/shm before it starts, on a folder of its own.
#include "StaleSharedMemory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class StaleSharedMemory : public ::testing::Test
{
protected:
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

}  // namespace
