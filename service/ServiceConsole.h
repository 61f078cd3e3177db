#pragma once

#include <string_view>

/// Writes `text` to standard output as one unit: no other console write of
/// the service lands inside it. Each newline in it is followed by a flush.
void write_console(std::string_view text);
