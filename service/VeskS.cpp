#include "VeskS.h"

#include "Moxel.h"
#include "Report.h"
#include "ServiceConsole.h"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

std::string topic_name_cmd = "Command";
std::string topic_name_tlm = "Telemetry";
std::string servername = "Vesk_Service";
Moxel* VeskS_part = nullptr;

namespace {

// What goes out carries the service's built-in name, whatever VeskS_init was given.
const char* const own_source = "Vesk_Service";
constexpr uint16_t client_setting_ms = Moxel::default_client_setting;
// How long the stop waits for each of its steps: the whole stop stays
// within the second or two that a terminal or systemd waits for.
constexpr std::chrono::milliseconds drain_bound{500};

Moxel& bus_client(const char* operation)
{
    if (VeskS_part == nullptr)
    {
        throw std::logic_error(std::string(operation) + " called before VeskS_init: there is no bus client yet");
    }
    return *VeskS_part;
}

// Waits until the subscriptions hold nothing taken and not yet reported, or
// `bound` passed. The client offers counts, not a wait: they are looked at
// every few milliseconds, and only while the service stops.
void wait_until_reported(Moxel& client, std::chrono::milliseconds bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    auto pending = [&client] {
        return client.subscription_counts(topic_name_cmd).pending + client.subscription_counts(topic_name_tlm).pending;
    };
    while (pending() > 0 && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

void VeskSWriteLog(const std::string& line)
{
    std::string text;
    text.reserve(line.size() + 1);
    text += line;
    text += '\n';
    write_console(text);
}

void VeskS_init(uint8_t domain_id, std::string name)
{
    const std::string filter_expression = "dest = '" + servername + "'";
    if (VeskS_part != nullptr)
    {
        return;
    }
    // Stored only once constructed: a failed construction leaves no client behind.
    auto client = std::make_unique<Moxel>(uint32_t{domain_id}, client_setting_ms, std::move(name), VeskSWriteLog);
    VeskS_part = client.release();

    VeskS_part->create_pub(topic_name_cmd);
    VeskS_part->create_pub(topic_name_tlm);
    VeskS_part->create_sub(topic_name_cmd, command_callback, filter_expression, {});
    VeskS_part->create_sub(topic_name_tlm, telemetry_callback, filter_expression, {});
}

void VeskS_end()
{
    if (VeskS_part == nullptr)
    {
        return;
    }
    for (const std::string& topic : {topic_name_cmd, topic_name_tlm})
    {
        VeskS_part->wait_for_acknowledgments(topic, drain_bound);
    }
    wait_until_reported(*VeskS_part, drain_bound);
    delete VeskS_part;
    VeskS_part = nullptr;
}

void VeskS_command_Pub(uint8_t* data, std::string dest, uint16_t length)
{
    bus_client("VeskS_command_Pub")
        .publish(topic_name_cmd, own_source, std::move(dest), "command", data, uint64_t{length}, "", "");
}

void VeskS_telemetry_Pub(uint8_t* data, std::string dest, uint16_t length)
{
    bus_client("VeskS_telemetry_Pub")
        .publish(topic_name_tlm, own_source, std::move(dest), "telemetry", data, uint64_t{length}, "", "");
}

void command_callback(std::string source, std::string dest, std::string type, std::string, std::string,
                      std::vector<uint8_t>& data)
{
    write_console(format_report("Command", source, dest, type, data));
}

void telemetry_callback(std::string source, std::string dest, std::string type, std::string, std::string,
                        std::vector<uint8_t>& data)
{
    write_console(format_report("Telemetry", source, dest, type, data));
}
