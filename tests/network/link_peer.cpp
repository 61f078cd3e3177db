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
//   link_peer ping SIZE...                a command of each SIZE in turn, each
//                                         once the previous one came back on
//                                         "Telemetry" (within 120 s)
//   link_peer pong                        sends each command back on "Telemetry"
//                                         as it came, until 120 s without one
//
// Lines: "log: ..." (the client's log), "ready", "got N", "sent N",
// "publish N failed: ...", "done N in MS ms" (publisher: from the first publish until all acknowledged),
// "round trip SIZE MS ms, publish MS ms" (ping: until the echo was in, and the publish call alone),
// "no echo of SIZE" (ping), "echoed SIZE" (pong).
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

std::vector<uint8_t> numbered_payload(uint32_t number, std::size_t size)
{
    std::vector<uint8_t> payload(std::max<std::size_t>(size, 4));
    for (std::size_t byte = 0; byte < 4; ++byte)
    {
        payload[byte] = uint8_t(number >> (24 - 8 * byte));
    }
    return payload;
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
        std::vector<uint8_t> payload = numbered_payload(i, size);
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

// Round trips through a `pong` on the other host: the publish call's own
// time shows whether it waited on the link, the round trip what the link took.
int ping(const std::vector<std::size_t>& sizes)
{
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t echoes = 0;
    Moxel client(0, Moxel::default_client_setting, "link-ping", log_line);
    client.create_sub(
        "Telemetry",
        [&](std::string, std::string, std::string, std::string, std::string, std::vector<uint8_t>&) {
            std::lock_guard<std::mutex> lock(mutex);
            ++echoes;
            changed.notify_one();
        },
        "dest = 'link-ping'", {});
    client.create_pub("Command");
    if (!client.wait_for_subscribers("Command", 1, std::chrono::seconds(30)))
    {
        print_line("no subscription matched within 30 s");
        return 1;
    }
    int result = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i)
    {
        std::vector<uint8_t> payload = numbered_payload(static_cast<uint32_t>(i), sizes[i]);
        const auto start = std::chrono::steady_clock::now();
        try
        {
            client.publish("Command", "link-ping", "link-pong", "command", payload.data(), payload.size(), "", "");
        }
        catch (const std::exception& error)
        {
            print_line("publish " + std::to_string(i) + " failed: " + error.what() + " after " +
                       std::to_string(milliseconds_since(start)) + " ms");
            result = 1;
            continue;
        }
        const long publish_ms = milliseconds_since(start);
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, std::chrono::seconds(120), [&] { return echoes > i; }))
        {
            print_line("no echo of " + std::to_string(sizes[i]) + " (publish " + std::to_string(publish_ms) + " ms)");
            return 1;
        }
        print_line("round trip " + std::to_string(sizes[i]) + " " + std::to_string(milliseconds_since(start)) +
                   " ms, publish " + std::to_string(publish_ms) + " ms");
    }
    return result;
}

int pong()
{
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t received = 0;
    Moxel client(0, Moxel::default_client_setting, "link-pong", log_line);
    client.create_pub("Telemetry");
    client.create_sub(
        "Command",
        [&](std::string, std::string, std::string, std::string, std::string, std::vector<uint8_t>& data) {
            try
            {
                client.publish("Telemetry", "link-pong", "link-ping", "echo", data.data(), data.size(), "", "");
                print_line("echoed " + std::to_string(data.size()));
            }
            catch (const std::exception& error)
            {
                print_line("echo of " + std::to_string(data.size()) + " failed: " + error.what());
            }
            std::lock_guard<std::mutex> lock(mutex);
            ++received;
            changed.notify_one();
        },
        "dest = 'link-pong'", {});
    print_line("ready");
    std::unique_lock<std::mutex> lock(mutex);
    uint64_t seen = ~uint64_t(0);
    while (seen != received)
    {
        seen = received;
        changed.wait_for(lock, std::chrono::seconds(120), [&] { return received != seen; });
    }
    return 0;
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
    if (argc >= 3 && std::strcmp(argv[1], "ping") == 0)
    {
        std::vector<std::size_t> sizes;
        for (int i = 2; i < argc; ++i)
        {
            sizes.push_back(static_cast<std::size_t>(std::atol(argv[i])));
        }
        return ping(sizes);
    }
    if (argc == 2 && std::strcmp(argv[1], "pong") == 0)
    {
        return pong();
    }
    std::fprintf(stderr, "usage: link_peer publish COUNT INTERVAL_MS SIZE [at-once] | link_peer subscribe LAST | "
                         "link_peer ping SIZE... | link_peer pong\n");
    return 2;
}
