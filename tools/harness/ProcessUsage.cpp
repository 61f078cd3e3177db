#include "ProcessUsage.h"

#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace moxel::harness {

std::optional<ProcessUsage> process_usage(pid_t pid)
{
    const std::string folder = "/proc/" + std::to_string(pid) + "/";
    std::ifstream stat_file(folder + "stat");
    std::string stat;
    std::getline(stat_file, stat);
    // The command name in parentheses may hold spaces: the fields after the last ')'.
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos)
    {
        return std::nullopt;
    }
    std::istringstream fields(stat.substr(name_end + 1));
    std::string field;
    // Fields 3 to 13 (state .. cmajflt), then utime and stime (14 and 15).
    for (int skipped = 0; skipped < 11 && fields >> field; ++skipped)
    {
    }
    unsigned long long user_ticks = 0, system_ticks = 0;
    std::ifstream statm(folder + "statm");
    unsigned long long size_pages = 0, resident_pages = 0;
    if (!(fields >> user_ticks >> system_ticks) || !(statm >> size_pages >> resident_pages))
    {
        return std::nullopt;
    }
    const double ticks_per_second = static_cast<double>(sysconf(_SC_CLK_TCK));
    return ProcessUsage{static_cast<double>(user_ticks + system_ticks) / ticks_per_second,
                        static_cast<double>(system_ticks) / ticks_per_second,
                        resident_pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE))};
}

}  // namespace moxel::harness
