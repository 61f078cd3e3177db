// A busy neighbour for the tests: one bus client on every domain of a range,
// each publishing on "Command" and "Telemetry" to "Vesk_Service" (and to no one
// in particular) as fast as a period allows, for a bounded time. Run on the
// machine's own network while the suite runs, it shows that no test meets a
// member it did not start (scripts/check-busy-host.sh).
//
//   bus_flood [--first D] [--last D] [--period-ms N] [--seconds N]

#include "moxel/Moxel.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> stop_requested{false};

void request_stop(int) { stop_requested = true; }

unsigned long option(int argc, char** argv, const char* name, unsigned long fallback)
{
    for (int i = 1; i + 1 < argc; ++i)
    {
        if (std::strcmp(argv[i], name) == 0)
        {
            return std::strtoul(argv[i + 1], nullptr, 10);
        }
    }
    return fallback;
}

}  // namespace

int main(int argc, char** argv)
{
    const auto first = static_cast<uint32_t>(option(argc, argv, "--first", 0));
    const auto last = static_cast<uint32_t>(option(argc, argv, "--last", 232));
    const auto period = std::chrono::milliseconds(option(argc, argv, "--period-ms", 20));
    const auto lifetime = std::chrono::seconds(option(argc, argv, "--seconds", 1800));
    if (first > last || last > 232)
    {
        std::fprintf(stderr, "bus_flood: domains %u to %u are not a range within 0 to 232\n", first, last);
        return 2;
    }
    std::signal(SIGINT, request_stop);
    std::signal(SIGTERM, request_stop);

    std::vector<std::unique_ptr<Moxel>> clients;
    for (uint32_t domain = first; domain <= last && !stop_requested; ++domain)
    {
        auto client = std::make_unique<Moxel>(domain, Moxel::default_client_setting, "Bus_Flood",
                                              [](const std::string&) {});
        client->create_pub("Command");
        client->create_pub("Telemetry");
        // A reader too, so that the tests' writers would have someone to match.
        client->create_sub("Command", [](std::string, std::string, std::string, std::string, std::string,
                                         std::vector<uint8_t>&) {}, "", {});
        clients.push_back(std::move(client));
    }
    std::printf("bus_flood: %zu clients on domains %u to %u, a message each every %lld ms\n", clients.size(), first,
                last, static_cast<long long>(period.count()));
    std::fflush(stdout);

    uint8_t payload[] = {0x55, 0xAA, 0x55, 0xAA};
    const auto deadline = std::chrono::steady_clock::now() + lifetime;
    uint64_t sent = 0;
    while (!stop_requested && std::chrono::steady_clock::now() < deadline)
    {
        for (auto& client : clients)
        {
            try
            {
                client->publish("Command", "Pold_Service", "Vesk_Service", "command", payload, sizeof payload, "",
                                "");
                client->publish("Telemetry", "Pold_Service", "Everyone", "telemetry", payload, sizeof payload, "",
                                "");
                sent += 2;
            }
            catch (const std::exception& error)
            {
                std::fprintf(stderr, "bus_flood: %s\n", error.what());
            }
        }
        std::this_thread::sleep_for(period);
    }
    std::printf("bus_flood: %llu messages sent\n", static_cast<unsigned long long>(sent));
    return 0;
}
