#include "ProcessState.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace moxel_test {
namespace {

// A signal set that /proc/PID/status names `field` ("SigBlk"), in hex.
unsigned long long signal_set(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.rfind(field + ":", 0) == 0)
        {
            return std::stoull(line.substr(field.size() + 1), nullptr, 16);
        }
    }
    return 0;
}

unsigned long long bit_of(int signal)
{
    return 1ull << (signal - 1);
}

// The system call that /proc names in `syscall_file`; nullopt while its thread runs.
std::optional<long> system_call_in(const std::string& syscall_file)
{
    std::ifstream file(syscall_file);
    std::string first;
    if (!(file >> first) || first == "running")
    {
        return std::nullopt;
    }
    try
    {
        return std::stol(first);
    }
    catch (const std::exception&)
    {
        return std::nullopt;
    }
}

}  // namespace

bool blocks_stop_signals(pid_t pid)
{
    const unsigned long long both = bit_of(SIGINT) | bit_of(SIGTERM);
    return (signal_set(pid, "SigBlk") & both) == both;
}

bool signal_pending(pid_t pid, int signal)
{
    return ((signal_set(pid, "ShdPnd") | signal_set(pid, "SigPnd")) & bit_of(signal)) != 0;
}

std::optional<long> system_call_of(pid_t pid)
{
    return system_call_in("/proc/" + std::to_string(pid) + "/syscall");
}

bool some_thread_in(pid_t pid, long call)
{
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
    {
        if (system_call_in(task.path().string() + "/syscall") == call)
        {
            return true;
        }
    }
    return false;
}

}  // namespace moxel_test
