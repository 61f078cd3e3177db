#include "shared_memory/SharedMemoryRoom.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace moxel::detail {

SharedMemoryRoom measure_shared_memory_room(const std::string& directory)
{
    SharedMemoryRoom room;
    struct statvfs stats
    {
    };
    if (statvfs(directory.c_str(), &stats) != 0)
    {
        room.problem = errno == ENOENT ? "is missing" : std::string("cannot be examined: ") + std::strerror(errno);
        return room;
    }
    room.free_bytes = static_cast<uint64_t>(stats.f_bavail) * stats.f_frsize;
    if ((stats.f_flag & ST_RDONLY) != 0)
    {
        room.problem = "is read-only";
        return room;
    }
    // Permissions, quotas and security modules all have their say: only a
    // file actually created tells.
    // A name of its own per check: two clients of one process checking at
    // once must not refuse each other.
    std::string probe = directory + "/moxel-room-check-XXXXXX";
    const int fd = mkostemp(probe.data(), O_CLOEXEC);
    if (fd < 0)
    {
        room.problem = std::string("does not let this process create files: ") + std::strerror(errno);
        return room;
    }
    close(fd);
    unlink(probe.c_str());
    room.writable = true;
    return room;
}

std::string byte_size_text(uint64_t bytes)
{
    char text[32];
    if (bytes >= 1024u * 1024u)
    {
        std::snprintf(text, sizeof text, "%.1f MiB", double(bytes) / (1024.0 * 1024.0));
    }
    else if (bytes >= 1024u)
    {
        std::snprintf(text, sizeof text, "%.0f KiB", double(bytes) / 1024.0);
    }
    else
    {
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    }
    return text;
}

}  // namespace moxel::detail
