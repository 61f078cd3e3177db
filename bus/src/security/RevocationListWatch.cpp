#include "security/RevocationListWatch.h"

#include <array>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace moxel::detail::security {
namespace {

/// What tells one state of the file from another without reading it.
struct FileState
{
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modified_ns = 0;
    int64_t changed_ns = 0;

    bool operator==(const FileState& other) const
    {
        return std::tie(exists, device, inode, size, modified_ns, changed_ns) ==
               std::tie(other.exists, other.device, other.inode, other.size, other.modified_ns, other.changed_ns);
    }
    bool operator!=(const FileState& other) const { return !(*this == other); }
};

int64_t nanoseconds(const timespec& time)
{
    return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

FileState state_of(const std::string& file)
{
    FileState state;
    struct stat status{};
    // Followed: a link that comes to name another list is a change too.
    if (::stat(file.c_str(), &status) != 0)
    {
        return state;
    }
    state.exists = true;
    state.device = status.st_dev;
    state.inode = status.st_ino;
    state.size = status.st_size;
    state.modified_ns = nanoseconds(status.st_mtim);
    state.changed_ns = nanoseconds(status.st_ctim);
    return state;
}

/// An inotify descriptor on `folder`'s entries; -1 where inotify cannot watch it.
int watch_folder(const std::string& folder)
{
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
    {
        return -1;
    }
    constexpr uint32_t events = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ATTRIB |
                                IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF;
    if (::inotify_add_watch(fd, folder.c_str(), events) < 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

void drain(int fd)
{
    std::array<char, 4096> events;
    while (::read(fd, events.data(), events.size()) > 0)
    {
    }
}

}  // namespace

RevocationListWatch::RevocationListWatch(std::string file, std::function<void()> changed)
    : file_(std::move(file)), changed_(std::move(changed))
{
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0)
    {
        throw std::system_error(errno, std::generic_category(),
                                "cannot make the event that stops the watch of the revocation list \"" + file_ + "\"");
    }
    thread_ = std::thread([this] { run(); });
    name_thread(thread_, "mx-crl-watch");
}

RevocationListWatch::~RevocationListWatch()
{
    stopping_ = true;
    const uint64_t one = 1;
    if (::write(stop_fd_, &one, sizeof one) < 0)
    {
        // The flag alone ends the thread at its next look, within a poll period.
    }
    thread_.join();
    ::close(stop_fd_);
}

void RevocationListWatch::run()
{
    std::string folder = std::filesystem::path(file_).parent_path().string();
    const int inotify_fd = watch_folder(folder.empty() ? "." : folder);
    // Unknown at first: the first look, once the file settled, runs `changed`.
    std::optional<FileState> examined;
    std::optional<FileState> seen;
    auto seen_since = std::chrono::steady_clock::now();
    auto wait = std::chrono::milliseconds(0);
    while (!stopping_)
    {
        std::array<pollfd, 2> fds{pollfd{stop_fd_, POLLIN, 0}, pollfd{inotify_fd, POLLIN, 0}};
        const int ready = ::poll(fds.data(), inotify_fd >= 0 ? 2 : 1, static_cast<int>(wait.count()));
        if (stopping_)
        {
            break;
        }
        if (ready > 0 && inotify_fd >= 0 && (fds[1].revents & POLLIN) != 0)
        {
            drain(inotify_fd);
        }
        const FileState now = state_of(file_);
        const auto at = std::chrono::steady_clock::now();
        if (!seen || *seen != now)
        {
            seen = now;
            seen_since = at;
        }
        if (examined && *examined == now)
        {
            wait = revocation_list_poll;
            continue;
        }
        if (at - seen_since < revocation_list_settle)
        {
            // Changed (or first seen), and maybe still being written: a look
            // again once it settled.
            wait = std::chrono::duration_cast<std::chrono::milliseconds>(revocation_list_settle - (at - seen_since)) +
                   std::chrono::milliseconds(1);
            continue;
        }
        examined = now;
        changed_();
        wait = revocation_list_poll;
    }
    if (inotify_fd >= 0)
    {
        ::close(inotify_fd);
    }
}

}  // namespace moxel::detail::security
