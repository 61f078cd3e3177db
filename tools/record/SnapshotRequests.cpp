#include "SnapshotRequests.h"

#include "McapFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace moxel::record {
namespace {

/// The file's lines, read from its start.
std::vector<std::string> lines_of(int fd)
{
    std::string text;
    char buffer[4096];
    for (off_t at = 0;;)
    {
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
        if (got <= 0)
        {
            break;
        }
        text.append(buffer, std::size_t(got));
        at += got;
    }
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

class Descriptor
{
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
        {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

/// Whether a running recorder holds the requests file open as `fd`.
bool held_by_a_recorder(int fd)
{
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0)
    {
        ::flock(fd, LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

/// Begins the line of a snapshot that was not written, before why.
const std::string failure_mark = "! ";

}  // namespace

std::string snapshot_requests_path(const std::string& output)
{
    return output + ".snapshots";
}

SnapshotRequests::SnapshotRequests(const std::string& output) : path_(snapshot_requests_path(output))
{
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0)
    {
        throw McapError("cannot create " + path_ + ": " + std::strerror(errno));
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0)
    {
        ::close(fd_);
        throw McapError("cannot keep snapshots of " + output + ": another recorder does (it holds " + path_ + ")");
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd_, 0) != 0 || ::write(fd_, pid.data(), pid.size()) != ssize_t(pid.size()))
    {
        const std::string reason = std::strerror(errno);
        ::unlink(path_.c_str());
        ::close(fd_);
        throw McapError("cannot write " + path_ + ": " + reason);
    }
}

SnapshotRequests::~SnapshotRequests()
{
    // Removed while still locked: a request never finds the file of a
    // recorder that has gone without seeing that it has.
    ::unlink(path_.c_str());
    ::close(fd_);
}

void SnapshotRequests::announce(const std::string& file)
{
    const std::string line = file + "\n";
    (void)!::write(fd_, line.data(), line.size());
}

void SnapshotRequests::announce_failure(const std::string& reason)
{
    announce(failure_mark + reason);
}

std::string request_snapshot(const std::string& output, std::chrono::milliseconds timeout)
{
    const std::string path = snapshot_requests_path(output);
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (file.get() < 0 || !held_by_a_recorder(file.get()))
    {
        throw McapError("no recorder keeps snapshots of " + output + " (moxel record --snapshot -o " + output +
                        " makes " + path + " while it runs)");
    }
    const std::vector<std::string> before = lines_of(file.get());
    const pid_t pid = before.empty() ? 0 : pid_t(std::atol(before.front().c_str()));
    if (pid <= 0 || ::kill(pid, SIGUSR1) != 0)
    {
        throw McapError("cannot ask the recorder of " + output + " for a snapshot: " + path +
                        " names no process it may signal");
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline)
    {
        const std::vector<std::string> now = lines_of(file.get());
        if (now.size() > before.size())
        {
            const std::string& said = now[before.size()];
            if (said.rfind(failure_mark, 0) == 0)
            {
                throw McapError("the recorder of " + output + " could not write the snapshot: " +
                                said.substr(failure_mark.size()));
            }
            return said;
        }
        if (!held_by_a_recorder(file.get()))
        {
            throw McapError("the recorder of " + output + " ended before it wrote the snapshot");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw McapError("the recorder of " + output + " wrote no snapshot within " +
                    std::to_string(timeout.count() / 1000) + " s");
}

}  // namespace moxel::record
