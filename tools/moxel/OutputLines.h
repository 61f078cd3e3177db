#pragma once

#include <string>

namespace moxel::tool {

/// Write `line` and its newline in one write, flushed, under one lock shared
/// by both streams: a message line on stdout and a log line of the bus
/// client's threads on stderr never land inside each other, also when the
/// two streams go to one pipe (2>&1). False when the line could not be
/// written (a full disk, a pipe whose reader has gone).
bool write_stdout_line(const std::string& line);
void write_stderr_line(const std::string& line);

/// Why stdout has failed ("" while it has not): a write that failed, or a
/// pipe whose reader has closed it (seen without writing, so that a command
/// waiting for messages notices at once).
std::string stdout_failure();

}  // namespace moxel::tool
