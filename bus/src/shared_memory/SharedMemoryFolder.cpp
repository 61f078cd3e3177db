#include "shared_memory/SharedMemoryFolder.h"

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace moxel::detail {
namespace {

constexpr auto minimum_age = std::chrono::seconds(5);

}  // namespace

bool EntryFacts::is_our_regular_file() const
{
    return is_regular() && owner == geteuid();
}

bool EntryFacts::is_old() const
{
    return std::chrono::system_clock::now() - modified > minimum_age;
}

const char* EntryFacts::kind_name() const
{
    if (S_ISREG(mode))
    {
        return "a regular file";
    }
    if (S_ISDIR(mode))
    {
        return "a directory";
    }
    if (S_ISLNK(mode))
    {
        return "a symbolic link";
    }
    if (S_ISFIFO(mode))
    {
        return "a FIFO";
    }
    if (S_ISSOCK(mode))
    {
        return "a socket";
    }
    return "a device file";
}

SharedMemoryFolder::SharedMemoryFolder(std::string path) : path_(std::move(path))
{
    fd_ = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

SharedMemoryFolder::~SharedMemoryFolder()
{
    if (fd_ >= 0)
    {
        close(fd_);
    }
}

void SharedMemoryFolder::for_each_name(const std::function<void(const std::string&)>& visit) const
{
    if (fd_ < 0)
    {
        return;
    }
    // fdopendir takes ownership of its descriptor; the folder keeps its own.
    const int listing_fd = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    DIR* listing = listing_fd >= 0 ? fdopendir(listing_fd) : nullptr;
    if (listing == nullptr)
    {
        if (listing_fd >= 0)
        {
            close(listing_fd);
        }
        return;
    }
    rewinddir(listing);
    while (const dirent* entry = readdir(listing))
    {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        {
            visit(entry->d_name);
        }
    }
    closedir(listing);
}

std::optional<EntryFacts> SharedMemoryFolder::facts_of(const std::string& name) const
{
    struct stat status
    {
    };
    if (fd_ < 0 || fstatat(fd_, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
    {
        return std::nullopt;
    }
    EntryFacts facts;
    facts.mode = status.st_mode;
    facts.owner = status.st_uid;
    facts.size = static_cast<uint64_t>(status.st_size);
    facts.modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
    return facts;
}

int SharedMemoryFolder::open_regular(const std::string& name, int flags) const
{
    if (fd_ < 0)
    {
        return -1;
    }
    // O_NONBLOCK: opening a FIFO would otherwise wait for a writer forever.
    const int fd = openat(fd_, name.c_str(), (flags != 0 ? flags : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
    {
        return -1;
    }
    struct stat status
    {
    };
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
    {
        close(fd);
        return -1;
    }
    return fd;
}

bool SharedMemoryFolder::remove(const std::string& name) const
{
    return fd_ >= 0 && unlinkat(fd_, name.c_str(), 0) == 0;
}

}  // namespace moxel::detail
