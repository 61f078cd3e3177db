// A bus member whose latency-mode callback never returns, for the fault
// tests: Fast DDS's receive thread that brought the first message stays
// inside its processing, not waiting on its shared-memory port, as a
// member's is at any moment it is busy.
//
//   held_receiver DOMAIN TOPIC
//
// Prints "held" from inside the callback of the first message on TOPIC,
// then holds that thread until the process is killed (or 120 s passed).
#include "Moxel.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: held_receiver DOMAIN TOPIC\n");
        return 2;
    }
    Moxel::ClientSettings settings;
    settings.delivery = moxel::Delivery::receive_thread;
    Moxel client(static_cast<uint32_t>(std::atol(argv[1])), settings, "held-receiver", [](const std::string&) {});
    client.create_sub(
        argv[2],
        [](std::string, std::string, std::string, std::string, std::string, std::vector<uint8_t>&) {
            std::printf("held\n");
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::seconds(120));
        },
        "", {});
    std::printf("ready\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(130));
    return 1;
}
