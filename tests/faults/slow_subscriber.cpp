// A bus member whose callback takes its time, for the fault tests.
//
//   slow_subscriber DOMAIN TOPIC DELAY_MS COUNT
//
// Prints "ready" once subscribed, then the sequence number (the payload's
// first four bytes) of each message after DELAY_MS of work; ends after COUNT
// messages or 60 s without one.
#include "Moxel.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

int main(int argc, char** argv)
{
    if (argc != 5)
    {
        std::fprintf(stderr, "usage: slow_subscriber DOMAIN TOPIC DELAY_MS COUNT\n");
        return 2;
    }
    const auto delay = std::chrono::milliseconds(std::atol(argv[3]));
    const long count = std::atol(argv[4]);
    std::mutex mutex;
    std::condition_variable changed;
    long received = 0;

    Moxel client(static_cast<uint32_t>(std::atol(argv[1])), Moxel::default_client_setting, "slow-subscriber",
                 [](const std::string&) {});
    client.create_sub(
        argv[2],
        [&](std::string, std::string, std::string, std::string, std::string, std::vector<uint8_t>& data) {
            std::this_thread::sleep_for(delay);
            uint32_t sequence = 0;
            std::memcpy(&sequence, data.data(), std::min(data.size(), sizeof sequence));
            std::printf("%u\n", sequence);
            std::fflush(stdout);
            std::lock_guard<std::mutex> lock(mutex);
            ++received;
            changed.notify_one();
        },
        "", {});
    std::printf("ready\n");
    std::fflush(stdout);

    std::unique_lock<std::mutex> lock(mutex);
    long seen = -1;
    while (received < count && seen != received)
    {
        seen = received;
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return received != seen; });
    }
    return received == count ? 0 : 1;
}
