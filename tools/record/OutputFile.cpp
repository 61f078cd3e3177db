#include "OutputFile.h"

#include "FileKind.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>

namespace moxel::record {

FileLock::~FileLock()
{
    if (fd_ >= 0)
    {
        ::close(fd_);
    }
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_)
{
    other.fd_ = -1;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept
{
    if (this != &other)
    {
        FileLock gone(std::move(*this));
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

namespace detail {
namespace {

/// How often a look or a rename is tried again when the path changes under it.
constexpr int attempts = 100;

/// What stands at the path a file is to take.
struct Occupant
{
    enum Kind
    {
        nothing,
        link,
        file,
        other,   // neither a regular file nor a link: `what` says what
        failed,  // it could not be looked at: `what` says why
    };
    Kind kind = nothing;
    std::string what;
    /// A file whose lock another writer holds.
    bool held = false;
    /// A file's lock, taken here when it was free: no writer starts on the
    /// file while it is replaced.
    FileLock lock;
    dev_t device = 0;
    ino_t inode = 0;
};

Occupant failure(const char* why)
{
    Occupant occupant;
    occupant.kind = Occupant::failed;
    occupant.what = why;
    return occupant;
}

/// Looks at `path` without following a link or opening what is not a
/// regular file; nullopt when it changed while it was looked at.
std::optional<Occupant> look_once(const std::string& path)
{
    Occupant occupant;
    struct stat status{};
    if (::lstat(path.c_str(), &status) != 0)
    {
        if (errno != ENOENT)
        {
            return failure(std::strerror(errno));
        }
        return occupant;
    }
    occupant.device = status.st_dev;
    occupant.inode = status.st_ino;
    if (S_ISLNK(status.st_mode))
    {
        occupant.kind = Occupant::link;
        return occupant;
    }
    if (std::string what = not_a_regular_file(status.st_mode); !what.empty())
    {
        occupant.kind = Occupant::other;
        occupant.what = std::move(what);
        return occupant;
    }
    occupant.kind = Occupant::file;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
    {
        if (errno == ENOENT || errno == ELOOP)
        {
            return std::nullopt;
        }
        return failure(std::strerror(errno));
    }
    FileLock opened(fd);
    struct stat opened_status{};
    if (::fstat(fd, &opened_status) != 0 || opened_status.st_dev != status.st_dev ||
        opened_status.st_ino != status.st_ino)
    {
        return std::nullopt;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    {
        if (errno != EWOULDBLOCK)
        {
            return failure(std::strerror(errno));
        }
        occupant.held = true;
        return occupant;
    }
    occupant.lock = std::move(opened);
    return occupant;
}

Occupant look_at(const std::string& path)
{
    for (int attempt = 0; attempt < attempts; ++attempt)
    {
        if (std::optional<Occupant> occupant = look_once(path))
        {
            return std::move(*occupant);
        }
    }
    return failure("it kept changing while it was looked at");
}

/// Why a file may not take the place of `occupant` ("" when it may), as
/// the end of a sentence that names the path.
std::string refusal(const Occupant& occupant, bool replace)
{
    switch (occupant.kind)
    {
    case Occupant::nothing:
        return "";
    case Occupant::failed:
    case Occupant::other:
        return occupant.what;
    case Occupant::file:
        if (occupant.held)
        {
            return "it is being written (another writer holds its lock)";
        }
        break;
    case Occupant::link:
        break;
    }
    return replace ? "" : "the file exists";
}

bool still_there(const std::string& path, const Occupant& occupant)
{
    struct stat status{};
    return ::lstat(path.c_str(), &status) == 0 && status.st_dev == occupant.device &&
           status.st_ino == occupant.inode;
}

/// "folder/.name.0a1b2c3d.creating": in the same folder, so that a rename
/// moves no bytes; of a prefix of the name, so that it stays a valid name.
std::string hidden_path_beside(const std::string& path, unsigned number)
{
    const std::string::size_type slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = path.substr(folder.size()).substr(0, 128);
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x.creating", number);
    return folder + "." + name + suffix;
}

}  // namespace

OutputFile::OutputFile(std::string path, bool replace) : path_(std::move(path)), replace_(replace)
{
    if (const std::string refused = refusal(look_at(path_), replace_); !refused.empty())
    {
        throw McapError("cannot create " + path_ + ": " + refused);
    }
    std::random_device random;
    for (int attempt = 0; attempt < attempts && fd_ < 0; ++attempt)
    {
        hidden_path_ = hidden_path_beside(path_, random());
        fd_ = ::open(hidden_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd_ < 0 && errno != EEXIST)
        {
            throw McapError("cannot create " + path_ + ": " + std::strerror(errno));
        }
    }
    if (fd_ < 0)
    {
        throw McapError("cannot create " + path_ + ": no free name beside it for the new file");
    }
    // A new file's lock is free; taken before the file has its name, so that
    // no one ever sees it unlocked there.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0)
    {
        const std::string why = std::strerror(errno);
        ::close(fd_);
        ::unlink(hidden_path_.c_str());
        throw McapError("cannot create " + path_ + ": it cannot be locked (" + why + ")");
    }
}

OutputFile::~OutputFile()
{
    if (fd_ >= 0)
    {
        ::close(fd_);
    }
    if (!hidden_path_.empty())
    {
        ::unlink(hidden_path_.c_str());
    }
}

void OutputFile::put_in_place()
{
    for (int attempt = 0; attempt < attempts; ++attempt)
    {
        const Occupant occupant = look_at(path_);
        if (const std::string refused = refusal(occupant, replace_); !refused.empty())
        {
            throw McapError("cannot create " + path_ + ": " + refused);
        }
        if (occupant.kind == Occupant::nothing)
        {
            if (::renameat2(AT_FDCWD, hidden_path_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE) == 0)
            {
                hidden_path_.clear();
                return;
            }
            if (errno == EEXIST)
            {
                continue;
            }
        }
        else
        {
            // The name may have gone to another file since it was looked at.
            if (!still_there(path_, occupant))
            {
                continue;
            }
            if (std::rename(hidden_path_.c_str(), path_.c_str()) == 0)
            {
                hidden_path_.clear();
                return;
            }
        }
        throw McapError("cannot create " + path_ + ": " + std::strerror(errno));
    }
    throw McapError("cannot create " + path_ + ": it kept changing while it was replaced");
}

FileLock OutputFile::lock() const
{
    const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
    {
        throw McapError("cannot keep the lock of " + path_ + ": " + std::strerror(errno));
    }
    return FileLock(fd);
}

void OutputFile::close()
{
    const int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0)
    {
        throw McapError("cannot write " + path_ + ": closing it failed (" + std::strerror(errno) + ")");
    }
}

}  // namespace detail

std::string creation_refusal(const std::string& path, bool overwrite)
{
    return detail::refusal(detail::look_at(path), overwrite);
}

}  // namespace moxel::record
