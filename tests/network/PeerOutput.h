#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace moxel_test {

/// One line on stdout, whole and flushed, whichever thread writes it: a test
/// process reads a peer's stdout line by line while it runs.
inline void print_line(const std::string& line)
{
    static std::mutex output_mutex;
    std::lock_guard<std::mutex> lock(output_mutex);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

/// The bus client's log function of a peer: its lines on stdout, marked.
inline void log_line(const std::string& line)
{
    print_line("log: " + line);
}

}  // namespace moxel_test
