// One end of a link test: a bus member that publishes numbered commands or
// subscribes to them, with its log and what it sent or got on stdout.
//
//   link_peer publish COUNT INTERVAL_MS SIZE [at-once]
//                                         commands 0..COUNT-1 of SIZE bytes (the
//                                         number in the first four), INTERVAL_MS
//                                         apart (0: a burst),
//                                         once a subscription matched (within
//                                         30 s), or at once from the moment the
//                                         client exists
//   link_peer subscribe LAST              "got N" per command, until N = LAST
//                                         or 60 s without one
//
// Lines: "log: ..." (the client's log), "ready", "got N", "sent N",
// "publish N failed: ...", "done N in MS ms" (publisher: from the first publish until all acknowledged).
#include "Moxel.h"
#include "PeerOutput.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using moxel_test::log_line;
using moxel_test::print_line;

long milliseconds_since(std::chrono::steady_clock::time_point start)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

int publish(uint32_t count, std::chrono::milliseconds interval, std::size_t size, bool at_once)
{
    Moxel client(0, Moxel::default_client_setting, "link-publisher", log_line);
    client.create_pub("Command");
    // Without a subscriber, a message older than the late-joiner window
    // leaves the writer's history: waiting keeps a slow discovery from
    // counting as loss. At once is the start-up race.
    if (!at_once && !client.wait_for_subscribers("Command", 1, std::chrono::seconds(30)))
    {
        print_line("no subscription matched within 30 s");
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    uint32_t failures = 0;
    for (uint32_t i = 0; i < count; ++i)
    {
        // The writer's side of a match can come seconds before the reader's
        // on a lossy link (Fast DDS repairs endpoint discovery once a
        // second); the first command acknowledged means both sides are on.
        if (i == 1 && !at_once && !client.wait_for_acknowledgments("Command", std::chrono::seconds(30)))
        {
            print_line("the first command was not acknowledged within 30 s");
            return 1;
        }
        std::vector<uint8_t> payload(std::max<std::size_t>(size, 4));
        for (std::size_t byte = 0; byte < 4; ++byte)
        {
            payload[byte] = uint8_t(i >> (24 - 8 * byte));
        }
        try
        {
            client.publish("Command", "link-publisher", "link-subscriber", "command", payload.data(), payload.size(), "",
                           "");
        }
        catch (const std::exception& error)
        {
            ++failures;
            print_line("publish " + std::to_string(i) + " failed: " + error.what());
        }
        if (interval.count() > 0)
        {
            print_line("sent " + std::to_string(i));
            std::this_thread::sleep_until(start + interval * (i + 1));
        }
    }
    if (!client.wait_for_acknowledgments("Command", std::chrono::seconds(60)))
    {
        print_line("not all acknowledged within 60 s");
        return 1;
    }
    print_line("done " + std::to_string(count) + " in " + std::to_string(milliseconds_since(start)) + " ms");
    return failures == 0 ? 0 : 1;
}

int subscribe(uint32_t last)
{
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t received = 0;
    bool finished = false;
    Moxel client(0, Moxel::default_client_setting, "link-subscriber", log_line);
    client.create_sub(
        "Command",
        [&](std::string, std::string, std::string, std::string, std::string, std::vector<uint8_t>& data) {
            uint32_t number = 0;
            for (std::size_t i = 0; i < 4 && i < data.size(); ++i)
            {
                number = number << 8 | data[i];
            }
            print_line("got " + std::to_string(number));
            std::lock_guard<std::mutex> lock(mutex);
            ++received;
            finished = finished || number == last;
            changed.notify_one();
        },
        "dest = 'link-subscriber'", {});
    print_line("ready");

    std::unique_lock<std::mutex> lock(mutex);
    uint64_t seen = ~uint64_t(0);
    while (!finished && seen != received)
    {
        seen = received;
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return finished || received != seen; });
    }
    return finished ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if ((argc == 5 || (argc == 6 && std::strcmp(argv[5], "at-once") == 0)) && std::strcmp(argv[1], "publish") == 0)
    {
        return publish(static_cast<uint32_t>(std::atol(argv[2])), std::chrono::milliseconds(std::atol(argv[3])),
                       static_cast<std::size_t>(std::atol(argv[4])), argc == 6);
    }
    if (argc == 3 && std::strcmp(argv[1], "subscribe") == 0)
    {
        return subscribe(static_cast<uint32_t>(std::atol(argv[2])));
    }
    std::fprintf(stderr, "usage: link_peer publish COUNT INTERVAL_MS SIZE [at-once] | link_peer subscribe LAST\n");
    return 2;
}
