#pragma once

#include <cstdint>
#include <string>
#include <vector>

/// The three-line report of a received message, ending in a newline.
/// `kind` opens the first line ("Command", "Telemetry"). Control bytes of
/// `source` and `type` are written as \xNN.
std::string format_report(const char* kind, const std::string& source, const std::string& dest,
                          const std::string& type, const std::vector<uint8_t>& data);
