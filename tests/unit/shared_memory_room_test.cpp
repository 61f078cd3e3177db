// The room check of a shared-memory folder, as many clients of one process
// run it at once.
#include "shared_memory/SharedMemoryRoom.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(SharedMemoryRoom, ChecksAtOnceInOneProcessNeverRefuseEachOther)
{
    char pattern[] = "/tmp/moxel-room-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    constexpr int threads = 8;
    constexpr int checks = 2000;
    std::atomic<int> refused{0};
    std::string first_refusal;
    std::mutex mutex;
    std::vector<std::thread> checkers;
    for (int t = 0; t < threads; ++t)
    {
        checkers.emplace_back([&] {
            for (int i = 0; i < checks; ++i)
            {
                const auto room = moxel::detail::measure_shared_memory_room(folder);
                if (!room.writable)
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (refused++ == 0)
                    {
                        first_refusal = room.problem;
                    }
                }
            }
        });
    }
    for (auto& checker : checkers)
    {
        checker.join();
    }
    EXPECT_EQ(refused, 0) << "of " << threads * checks << " checks; the first said: " << first_refusal;
    EXPECT_TRUE(std::filesystem::is_empty(folder)) << "a probe file was left behind";
    std::filesystem::remove_all(folder);
}

}  // namespace
