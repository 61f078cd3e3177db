// One member of the delivery matrix: numbered commands whose every payload
// byte can be checked, sent by one writer or taken by several subscriptions
// of one process.
//
//   delivery_peer publish WRITER FIRST COUNT SIZE
//       commands FIRST..FIRST+COUNT-1 of SIZE bytes from one writer, once a
//       subscription matched, then waits for their acknowledgments; source
//       WRITER, aux1 the command's number
//   delivery_peer subscribe SUBSCRIPTIONS EXPECTED
//       SUBSCRIPTIONS subscriptions to "Command" (filter dest = 'Matrix'),
//       until each got EXPECTED commands or none came for 30 s
//
// Lines: "log: ..." (the client's log), "ready", "got SUB WRITER NUMBER SIZE
// intact|damaged", "counts TAKEN DELIVERED DROPPED PENDING" (the client's
// counts at the end), "sent N", "done", "failed: ...".
#include "Moxel.h"
#include "PeerOutput.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using moxel_test::log_line;
using moxel_test::print_line;

/// The payload of command `number`: its number in the first four bytes,
/// then bytes that depend on number and position.
std::vector<uint8_t> payload_of(uint32_t number, std::size_t size)
{
    std::vector<uint8_t> payload(std::max<std::size_t>(size, 4));
    for (std::size_t i = 0; i < payload.size(); ++i)
    {
        payload[i] = i < 4 ? uint8_t(number >> (24 - 8 * i)) : uint8_t(number * 31 + i * 7);
    }
    return payload;
}

int publish(const std::string& writer, uint32_t first, uint32_t count, std::size_t size)
{
    Moxel client(0, Moxel::default_client_setting, "matrix-" + writer, log_line);
    client.create_pub("Command");
    if (!client.wait_for_subscribers("Command", 1, std::chrono::seconds(30)))
    {
        print_line("failed: no subscription matched within 30 s");
        return 1;
    }
    for (uint32_t number = first; number < first + count; ++number)
    {
        auto payload = payload_of(number, size);
        client.publish("Command", writer, "Matrix", "command", payload.data(), payload.size(), std::to_string(number),
                       "");
        print_line("sent " + std::to_string(number));
    }
    if (!client.wait_for_acknowledgments("Command", std::chrono::seconds(60)))
    {
        print_line("failed: not all acknowledged within 60 s");
        return 1;
    }
    print_line("done");
    return 0;
}

int subscribe(std::size_t subscriptions, uint64_t expected)
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint64_t> received(subscriptions, 0);
    uint64_t total = 0;
    Moxel client(0, Moxel::default_client_setting, "matrix-subscriber", log_line);
    for (std::size_t sub = 0; sub < subscriptions; ++sub)
    {
        client.create_sub(
            "Command",
            [&, sub](std::string source, std::string, std::string, std::string aux1, std::string,
                     std::vector<uint8_t>& data) {
                const uint32_t number = static_cast<uint32_t>(std::strtoul(aux1.c_str(), nullptr, 10));
                const bool intact = data == payload_of(number, data.size());
                print_line("got " + std::to_string(sub) + " " + source + " " + aux1 + " " +
                           std::to_string(data.size()) + (intact ? " intact" : " damaged"));
                std::lock_guard<std::mutex> lock(mutex);
                ++received[sub];
                ++total;
                changed.notify_one();
            },
            "dest = 'Matrix'", {});
    }
    print_line("ready");
    {
        std::unique_lock<std::mutex> lock(mutex);
        uint64_t seen = ~uint64_t(0);
        const auto all_in = [&] {
            for (const uint64_t count : received)
            {
                if (count < expected)
                {
                    return false;
                }
            }
            return true;
        };
        while (!all_in() && seen != total)
        {
            seen = total;
            changed.wait_for(lock, std::chrono::seconds(30), [&] { return all_in() || total != seen; });
        }
    }
    const auto counts = client.subscription_counts("Command");
    print_line("counts " + std::to_string(counts.taken) + " " + std::to_string(counts.delivered) + " " +
               std::to_string(counts.dropped()) + " " + std::to_string(counts.pending));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 6 && std::strcmp(argv[1], "publish") == 0)
    {
        return publish(argv[2], static_cast<uint32_t>(std::atol(argv[3])), static_cast<uint32_t>(std::atol(argv[4])),
                       static_cast<std::size_t>(std::atol(argv[5])));
    }
    if (argc == 4 && std::strcmp(argv[1], "subscribe") == 0)
    {
        return subscribe(static_cast<std::size_t>(std::atol(argv[2])), static_cast<uint64_t>(std::atoll(argv[3])));
    }
    std::fprintf(stderr, "usage: delivery_peer publish WRITER FIRST COUNT SIZE | delivery_peer subscribe SUBSCRIPTIONS "
                         "EXPECTED\n");
    return 2;
}
