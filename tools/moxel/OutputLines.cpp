#include "OutputLines.h"

#include <cstdio>
#include <mutex>

namespace moxel_tool {
namespace {

std::mutex output_mutex;

void write_line(std::FILE* stream, const std::string& line)
{
    const std::string text = line + "\n";
    std::lock_guard<std::mutex> lock(output_mutex);
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

void write_stdout_line(const std::string& line)
{
    write_line(stdout, line);
}

void write_stderr_line(const std::string& line)
{
    write_line(stderr, line);
}

}  // namespace moxel_tool
