// A member that sends numbered commands, for the tests that count what
// arrives: message N carries N as 4 bytes, most significant first, one every
// --interval-ms, --count of them, to "Vesk_Service" on "Command". It says
// "matched" once a subscription matched (at most 10 s), "sent N" once
// publish returned for N, and at the end "acknowledged" or "unacknowledged".
// Its member folder comes from MOXEL_SECURITY_DIR.
//
//   numbered_sender --name NAME --domain D --count N --interval-ms MS

#include "moxel/Moxel.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::string option(int argc, char** argv, const char* name, const char* fallback)
{
    for (int i = 1; i + 1 < argc; ++i)
    {
        if (std::strcmp(argv[i], name) == 0)
        {
            return argv[i + 1];
        }
    }
    return fallback;
}

void say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string name = option(argc, argv, "--name", "Numbered_Sender");
    const auto domain = static_cast<uint32_t>(std::stoul(option(argc, argv, "--domain", "0")));
    const auto count = std::stoul(option(argc, argv, "--count", "10"));
    const auto interval = std::chrono::milliseconds(std::stoul(option(argc, argv, "--interval-ms", "100")));
    try
    {
        Moxel bus(domain, Moxel::default_client_setting, name,
                  [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
        bus.create_pub("Command");
        if (bus.wait_for_subscribers("Command", 1, std::chrono::seconds(10)))
        {
            say("matched");
        }
        auto next = std::chrono::steady_clock::now();
        for (uint32_t number = 0; number < count; ++number)
        {
            std::this_thread::sleep_until(next);
            next += interval;
            uint8_t data[4] = {static_cast<uint8_t>(number >> 24), static_cast<uint8_t>(number >> 16),
                               static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number)};
            try
            {
                bus.publish("Command", name, "Vesk_Service", "command", data, sizeof data, "", "");
                say("sent " + std::to_string(number));
            }
            catch (const std::exception& failure)
            {
                say("not sent " + std::to_string(number) + ": " + failure.what());
            }
        }
        say(bus.wait_for_acknowledgments("Command", std::chrono::seconds(10)) ? "acknowledged" : "unacknowledged");
    }
    catch (const std::exception& failure)
    {
        std::fprintf(stderr, "numbered_sender: %s\n", failure.what());
        return 2;
    }
    return 0;
}
