#include "PrivateHost.h"

#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

namespace moxel_test {
namespace {

std::string failure(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

bool bring_loopback_up()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        return false;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    close(fd);
    return up;
}

}  // namespace

std::string enter_private_host(uint64_t shm_bytes)
{
    if (geteuid() != 0)
    {
        return "private mount and network namespaces need root";
    }
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
    {
        return failure("cannot create private mount and network namespaces");
    }
    // Mounts made from here on stay in this namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    {
        return failure("cannot make the mounts of the private namespace private");
    }
    const std::string options = "size=" + std::to_string(shm_bytes) + ",mode=1777";
    if (mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    {
        return failure("cannot mount a tmpfs of " + std::to_string(shm_bytes) + " bytes on /dev/shm");
    }
    if (!bring_loopback_up())
    {
        return failure("cannot bring up the loopback of the private network namespace");
    }
    return "";
}

}  // namespace moxel_test
