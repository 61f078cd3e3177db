#include "VeskS.h"

#include "Moxel.h"
#include "Report.h"
#include "ServiceConsole.h"

#include <memory>
#include <stdexcept>

std::string topic_name_cmd = "Command";
std::string topic_name_tlm = "Telemetry";
std::string servername = "Vesk_Service";
Moxel* VeskS_part = nullptr;

namespace {

// What goes out carries the service's built-in name, whatever VeskS_init was given.
const char* const own_source = "Vesk_Service";
constexpr uint16_t client_setting_ms = Moxel::default_client_setting;

Moxel& bus_client(const char* operation)
{
    if (VeskS_part == nullptr)
    {
        throw std::logic_error(std::string(operation) + " called before VeskS_init: there is no bus client yet");
    }
    return *VeskS_part;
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
