#include "shared_memory/KilledMembersPorts.h"

#include "shared_memory/SharedMemoryFolder.h"
#include "shared_memory/SharedMemoryNames.h"

#include <dirent.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <optional>
#include <set>

namespace moxel::detail {
namespace {

// The files in `directory` that some process this one may look at maps
// (/proc/PID/maps). A process whose maps cannot be read is taken to map
// none: the ports of its killed peers are reset as before.
std::set<std::string> files_mapped_from(const std::string& directory)
{
    std::set<std::string> mapped;
    const std::string prefix = directory + "/";
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
    {
        return mapped;
    }
    while (const dirent* entry = readdir(proc))
    {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0])))
        {
            continue;
        }
        std::ifstream maps(std::string("/proc/") + entry->d_name + "/maps");
        std::string line;
        while (std::getline(maps, line))
        {
            const auto at = line.find(prefix);
            if (at != std::string::npos)
            {
                mapped.insert(line.substr(at));
            }
        }
    }
    closedir(proc);
    return mapped;
}

// The descriptor of `folder`'s `lock_name` locked by this process, when no
// live process holds that lock (its port's member is gone); nullopt
// otherwise, and for an entry that is not a regular file.
std::optional<int> lock_of_gone_member(const SharedMemoryFolder& folder, const std::string& lock_name)
{
    const int fd = folder.open_regular(lock_name);
    if (fd < 0)
    {
        return std::nullopt;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
    {
        close(fd);
        return std::nullopt;
    }
    return fd;
}

}  // namespace

KilledMembersPorts::KilledMembersPorts(const std::string& directory)
{
    std::vector<std::pair<uint32_t, int>> gone;
    const SharedMemoryFolder folder(directory);
    folder.for_each_name([&](const std::string& name) {
        const SharedMemoryName parsed = classify_shared_memory_name(name);
        if (parsed.kind != SharedMemoryName::Kind::port)
        {
            return;
        }
        if (auto fd = lock_of_gone_member(folder, name + "_el"))
        {
            gone.emplace_back(parsed.port, *fd);
        }
    });
    if (gone.empty())
    {
        return;  // the usual case: no look at every process's maps
    }
    const std::set<std::string> mapped = files_mapped_from(directory);
    for (const auto& [port, fd] : gone)
    {
        if (mapped.count(directory + "/fastrtps_port" + std::to_string(port)) != 0)
        {
            ports_.push_back(port);
            lock_fds_.push_back(fd);
        }
        else
        {
            close(fd);
        }
    }
}

KilledMembersPorts::~KilledMembersPorts()
{
    for (const int fd : lock_fds_)
    {
        close(fd);  // releases the lock
    }
}

}  // namespace moxel::detail
