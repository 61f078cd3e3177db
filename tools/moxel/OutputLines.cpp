#include "OutputLines.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <poll.h>
#include <unistd.h>

namespace moxel::tool {
namespace {

std::mutex output_mutex;
std::string stdout_fault;  // output_mutex

bool write_line(std::FILE* stream, const std::string& line)
{
    const std::string text = line + "\n";
    std::lock_guard<std::mutex> lock(output_mutex);
    const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
    if (!written && stream == stdout && stdout_fault.empty())
    {
        stdout_fault = std::string("cannot write to stdout: ") + std::strerror(errno);
        std::clearerr(stream);
    }
    return written;
}

}  // namespace

bool write_stdout_line(const std::string& line)
{
    return write_line(stdout, line);
}

void write_stderr_line(const std::string& line)
{
    write_line(stderr, line);
}

std::string stdout_failure()
{
    std::lock_guard<std::mutex> lock(output_mutex);
    if (stdout_fault.empty())
    {
        // A pipe whose reader has closed it reports an error on the writing end.
        pollfd out{STDOUT_FILENO, 0, 0};
        if (poll(&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLHUP)) != 0)
        {
            stdout_fault = "stdout was closed by its reader";
        }
    }
    return stdout_fault;
}

}  // namespace moxel::tool
