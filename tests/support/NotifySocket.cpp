#include "NotifySocket.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace moxel_test {

NotifySocket::NotifySocket()
{
    char folder[] = "/tmp/moxel-notify.XXXXXX";
    if (mkdtemp(folder) == nullptr)
    {
        throw std::system_error(errno, std::generic_category(), "cannot make a folder for the notification socket");
    }
    folder_ = folder;
    path_ = folder_ + "/notify";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    {
        const int error = errno;
        if (fd_ >= 0)
        {
            close(fd_);
        }
        rmdir(folder_.c_str());
        throw std::system_error(error, std::generic_category(), "cannot bind the notification socket " + path_);
    }
}

NotifySocket::~NotifySocket()
{
    close(fd_);
    unlink(path_.c_str());
    rmdir(folder_.c_str());
}

std::optional<std::string> NotifySocket::next(std::chrono::milliseconds timeout)
{
    pollfd watched{fd_, POLLIN, 0};
    int ready = 0;
    do
    {
        ready = poll(&watched, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0)
    {
        return std::nullopt;
    }
    char text[4096];
    const ssize_t length = recv(fd_, text, sizeof text, 0);
    if (length < 0)
    {
        throw std::system_error(errno, std::generic_category(), "cannot read the notification socket " + path_);
    }
    return std::string(text, static_cast<std::size_t>(length));
}

}  // namespace moxel_test
