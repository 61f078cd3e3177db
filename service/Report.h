#pragma once

#include <cstdint>
#include <string>
#include <vector>

/// The three-line report of a received message, ending in a newline.
/// `kind` opens the first line ("Command", "Telemetry").
std::string format_report(const char* kind, const std::string& source, const std::string& dest,
                          const std::string& type, const std::vector<uint8_t>& data);

/// `text` with each control byte (below 0x20, and 0x7F) written as \xNN, so
/// that a peer's text cannot forge report lines or drive the terminal.
std::string escape_control_bytes(const std::string& text);
