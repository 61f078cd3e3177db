#pragma once

#include <string_view>

/// Writes `text` to standard output as one unit: no other console write of
/// the service lands inside it. Text with a newline is flushed at once.
void write_console(std::string_view text);
