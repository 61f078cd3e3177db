#pragma once

#include <cstdint>
#include <string>
#include <vector>

class Moxel;

/// Topic of commands.
extern std::string topic_name_cmd;
/// Topic of telemetry.
extern std::string topic_name_tlm;
/// The service's own name on the bus, as the subscription filter tests it.
extern std::string servername;
/// The process's one bus client: set by VeskS_init, released by VeskS_end.
extern Moxel* VeskS_part;

/// Log sink of the bus client: the line, a newline, a flush.
void VeskSWriteLog(const std::string& line);

/// Joins the bus, declares the publishers and subscribes; a second call does nothing.
void VeskS_init(uint8_t domain_id, std::string name);

/// Leaves the bus: what is on its way is finished first, for at most about
/// a second (readers that matched acknowledge the service's messages, and
/// what its subscriptions took is reported), then the client goes with its
/// participant, and Fast DDS removes the participant's shared-memory files.
/// VeskS_part is null after it; without a client it does nothing.
void VeskS_end();

/// Sends a command from "Vesk_Service" to `dest` on "Command".
void VeskS_command_Pub(uint8_t* data, std::string dest, uint16_t length);

/// Sends telemetry from "Vesk_Service" to `dest` on "Telemetry".
void VeskS_telemetry_Pub(uint8_t* data, std::string dest, uint16_t length);

/// Prints the report of a command addressed to this service.
void command_callback(std::string source, std::string dest, std::string type, std::string aux1, std::string aux2,
                      std::vector<uint8_t>& data);

/// Prints the report of a telemetry message addressed to this service.
void telemetry_callback(std::string source, std::string dest, std::string type, std::string aux1, std::string aux2,
                        std::vector<uint8_t>& data);
