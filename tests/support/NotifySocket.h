#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace moxel_test {

/// Stands in for systemd's notification socket: a datagram socket of its
/// own (AF_UNIX, in a temporary folder removed with it) that a service
/// started with `environment()` sends its states to ("READY=1", ...).
class NotifySocket
{
public:
    NotifySocket();
    ~NotifySocket();

    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    const std::string& path() const { return path_; }

    /// "NOTIFY_SOCKET=<path>", for a child's environment.
    std::string environment() const { return "NOTIFY_SOCKET=" + path_; }

    /// The next datagram's text, or nullopt when none came within `timeout`.
    std::optional<std::string> next(std::chrono::milliseconds timeout);

private:
    std::string folder_;
    std::string path_;
    int fd_ = -1;
};

}  // namespace moxel_test
