#include "security/CredentialFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace moxel::detail::security {
namespace {

namespace fs = std::filesystem;

std::string quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

std::string mode_text(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

const char* kind_of(mode_t mode)
{
    if (S_ISFIFO(mode))
    {
        return "a FIFO";
    }
    if (S_ISCHR(mode))
    {
        return "a character device";
    }
    if (S_ISBLK(mode))
    {
        return "a block device";
    }
    if (S_ISSOCK(mode))
    {
        return "a socket";
    }
    return S_ISDIR(mode) ? "a folder" : "something other than a file";
}

// Root can replace any file anyway; anyone else but this process's user must not.
bool trusted_owner(uid_t owner)
{
    return owner == ::geteuid() || owner == 0;
}

std::string user_text(uid_t user)
{
    return "user " + std::to_string(user);
}

// Who may own credentials: this process's user and root.
std::string owners_text()
{
    const uid_t user = ::geteuid();
    return user == 0 ? std::string("root, this process's user") : "this process's user (" + std::to_string(user) + ") or root";
}

/// An open file, closed when the holder goes.
class OpenFile
{
public:
    explicit OpenFile(int fd) : fd_(fd) {}
    ~OpenFile()
    {
        if (fd_ >= 0)
        {
            ::close(fd_);
        }
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    int fd() const { return fd_; }

private:
    int fd_;
};

// Why someone but this user and root could replace `path` through `folder`
// or a folder above it; "" when no one can. Above the file's own folder a
// folder others may write is safe when sticky (/tmp: no one moves another's
// entries), and one its group may write is taken: Debian gives each user a
// group of their own and a umask that lets it write.
std::string folder_fault(const std::string& path, const fs::path& folder)
{
    bool own_folder = true;
    for (fs::path at = folder;; at = at.parent_path())
    {
        struct stat status{};
        if (::stat(at.c_str(), &status) != 0)
        {
            return "cannot check the folder " + quoted(at) + " that holds " + quoted(path) + ": " +
                   std::strerror(errno);
        }
        const std::string where = std::string(own_folder ? "is in the folder " : "is under the folder ") + quoted(at);
        if (!trusted_owner(status.st_uid))
        {
            return quoted(path) + " " + where + " of " + user_text(status.st_uid) + ", not of " + owners_text() +
                   ", and that user could replace it";
        }
        const mode_t writers = own_folder ? (S_IWGRP | S_IWOTH) : S_IWOTH;
        if ((status.st_mode & writers) != 0 && (own_folder || (status.st_mode & S_ISVTX) == 0))
        {
            return quoted(path) + " " + where + ", which others may write (mode " + mode_text(status.st_mode) +
                   "), so they could replace it: chmod go-w " + quoted(at);
        }
        if (at == at.parent_path())
        {
            return "";
        }
        own_folder = false;
    }
}

// `path` opened for reading; `follow` whether a link is taken.
int open_for_reading(const std::string& path, bool follow)
{
    // Non-blocking: opening a FIFO would otherwise wait for a writer, for ever.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW));
    if (fd >= 0)
    {
        return fd;
    }
    const int error = errno;
    if (error == ENOENT && something_at(path))
    {
        std::error_code unreadable;
        throw std::runtime_error(quoted(path) + " is a link to " + quoted(fs::read_symlink(path, unreadable).string()) +
                                 ", which is missing");
    }
    if (error == ENOENT)
    {
        throw std::runtime_error(quoted(path) + " is missing");
    }
    if (error == ELOOP && !follow)
    {
        throw std::runtime_error(quoted(path) +
                                 " is a symbolic link: a private key is read only from a regular file of its own");
    }
    throw std::runtime_error("cannot read " + quoted(path) + ": " + std::strerror(error));
}

// What `status` (of the file opened as `path`) breaks of the rules of a credential file.
void check_file(const std::string& path, const struct stat& status, bool private_key)
{
    if (!S_ISREG(status.st_mode))
    {
        std::string through;
        std::error_code error;
        if (fs::is_symlink(path, error))
        {
            through = ", through a link to " + quoted(fs::canonical(path, error).string());
        }
        throw std::runtime_error(quoted(path) + " is " + kind_of(status.st_mode) + through +
                                 ", not a regular file: credentials are read from regular files only");
    }
    if (static_cast<std::size_t>(status.st_size) > max_credential_file_bytes)
    {
        throw std::runtime_error(quoted(path) + " is larger than a credential file may be (" +
                                 std::to_string(status.st_size) + " bytes, at most " +
                                 std::to_string(max_credential_file_bytes) + ")");
    }
    if (private_key && status.st_uid != ::geteuid())
    {
        throw std::runtime_error(quoted(path) + " is a private key that belongs to " + user_text(status.st_uid) +
                                 ", not to this process's user (" + std::to_string(::geteuid()) + "): chown it");
    }
    if (!trusted_owner(status.st_uid))
    {
        throw std::runtime_error(quoted(path) + " belongs to " + user_text(status.st_uid) + ", not to " +
                                 owners_text() + ", and that user could change it");
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    {
        throw std::runtime_error(quoted(path) + " may be written by others (mode " + mode_text(status.st_mode) +
                                 "): chmod go-w it");
    }
}

std::string read_checked(const std::string& path, bool private_key)
{
    const OpenFile file(open_for_reading(path, !private_key));
    struct stat status{};
    if (::fstat(file.fd(), &status) != 0)
    {
        throw std::runtime_error("cannot read " + quoted(path) + ": " + std::strerror(errno));
    }
    check_file(path, status, private_key);
    if (private_key && (status.st_mode & 077) != 0)
    {
        throw ReadableByOthers(quoted(path) + " is a private key that others may read (mode " +
                                   mode_text(status.st_mode) + "): chmod 600 it",
                               static_cast<unsigned>(status.st_mode & 07777));
    }
    if (const std::string fault = folders_fault(path); !fault.empty())
    {
        throw std::runtime_error(fault);
    }
    // At most one byte beyond the bound: a file that grows while read is refused too.
    std::string content;
    char buffer[16384];
    for (;;)
    {
        const ssize_t n = ::read(file.fd(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n < 0)
        {
            throw std::runtime_error("cannot read " + quoted(path) + ": " + std::strerror(errno));
        }
        if (n == 0)
        {
            return content;
        }
        content.append(buffer, static_cast<std::size_t>(n));
        if (content.size() > max_credential_file_bytes)
        {
            throw std::runtime_error(quoted(path) + " grew beyond what a credential file may be (" +
                                     std::to_string(max_credential_file_bytes) + " bytes) while it was read");
        }
    }
}

}  // namespace

bool something_at(const std::string& path)
{
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

std::string folders_fault(const std::string& path)
{
    // The folder that holds the name and, when that is a link, the one
    // that holds the file: others could replace it through either.
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    fs::path name_folder, file_folder;
    if (!error)
    {
        name_folder = fs::canonical(absolute.parent_path(), error);
    }
    if (!error)
    {
        std::error_code missing;
        file_folder = fs::canonical(absolute, missing).parent_path();
    }
    if (error)
    {
        return "cannot check the folders that hold " + quoted(path) + ": " + error.message();
    }
    std::string fault = folder_fault(path, name_folder);
    if (fault.empty() && !file_folder.empty() && file_folder != name_folder)
    {
        fault = folder_fault(path, file_folder);
    }
    return fault;
}

std::string read_credential_file(const std::string& path)
{
    return read_checked(path, false);
}

std::string read_private_file(const std::string& path)
{
    return read_checked(path, true);
}

std::string reason_about(std::string message, const std::string& file)
{
    const std::string named = quoted(file) + " ";
    if (message.compare(0, named.size(), named) == 0)
    {
        message.erase(0, named.size());
    }
    const std::string cannot = "cannot read " + quoted(file) + ": ";
    if (message.compare(0, cannot.size(), cannot) == 0)
    {
        message = "cannot be read: " + message.substr(cannot.size());
    }
    return message;
}

void write_credential_file(const std::string& path, const std::string& content, bool private_file)
{
    const auto fail_on = [&](const std::string& temporary, int error) {
        if (!temporary.empty())
        {
            ::unlink(temporary.c_str());
        }
        throw std::runtime_error("cannot write \"" + path + "\": " + std::strerror(error));
    };
    // mkstemp makes the new file 0600, O_EXCL, in the folder of `path`.
    const fs::path folder = fs::path(path).parent_path();
    std::string temporary = (folder.empty() ? fs::path(".moxel-write-XXXXXX") : folder / ".moxel-write-XXXXXX").string();
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
    {
        fail_on("", errno);
    }
    bool written = private_file || ::fchmod(fd, 0644) == 0;
    for (std::size_t done = 0; written && done < content.size();)
    {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        written = n > 0;
        done += written ? static_cast<std::size_t>(n) : 0;
    }
    written = written && ::fsync(fd) == 0;
    const int error = errno;
    if (::close(fd) != 0 || !written)
    {
        fail_on(temporary, written ? errno : error);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0)
    {
        fail_on(temporary, errno);
    }
}

}  // namespace moxel::detail::security
