// A service on the bus: prints what is addressed to it and sends one command.
#include <moxel/Moxel.h>

#include <chrono>
#include <cstdio>
#include <thread>

int main()
{
    Moxel bus(0, Moxel::default_client_setting, "Hello_Service", [](const std::string&) {});
    bus.create_sub(
        "Command",
        [](std::string source, std::string, std::string type, std::string, std::string, std::vector<uint8_t>& data) {
            std::printf("%s from %s, %zu bytes\n", type.c_str(), source.c_str(), data.size());
        },
        "dest = 'Hello_Service'", {});
    bus.create_pub("Command");
    if (bus.wait_for_subscribers("Command", 1, std::chrono::seconds(5)))
    {
        uint8_t command[] = {0x55, 0xAA};
        bus.publish("Command", "Hello_Service", "Vesk_Service", "command", command, sizeof command, "", "");
    }
    std::this_thread::sleep_for(std::chrono::seconds(30));  // callbacks run on the client's threads
}
