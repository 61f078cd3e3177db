#pragma once

#include <string>

namespace moxel_tool {

/// Write `line` and its newline in one write, flushed, under one lock shared
/// by both streams: a message line on stdout and a log line of the bus
/// client's threads on stderr never land inside each other, also when the
/// two streams go to one pipe (2>&1).
void write_stdout_line(const std::string& line);
void write_stderr_line(const std::string& line);

}  // namespace moxel_tool
