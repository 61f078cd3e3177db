#include "NamespaceHost.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace moxel::harness {
namespace {

const std::string ip_tool = "/usr/sbin/ip";
const std::string nsenter_tool = "/usr/bin/nsenter";
const std::string unshare_tool = "/usr/bin/unshare";

}  // namespace

NamespaceHost::NamespaceHost(std::chrono::seconds lifetime, uint64_t shm_bytes)
{
    // The mounts made by the holder's shell stay in its mount namespace; its
    // tmpfs is what every program started in this host sees as /dev/shm.
    const std::string script = "mount -t tmpfs -o size=" + std::to_string(shm_bytes) +
                               ",mode=1777 tmpfs /dev/shm && " + ip_tool +
                               " link set lo up && echo ready && exec sleep " + std::to_string(lifetime.count());
    holder_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{unshare_tool, "--net", "--mount", "--propagation", "private", "/bin/sh", "-c", script},
        true);
    if (!holder_->wait_for_line_containing("ready", std::chrono::seconds(10)))
    {
        std::string output;
        for (const auto& line : holder_->lines())
        {
            output += " " + line;
        }
        failure_ = "could not make a host in new network and mount namespaces (unshare said:" + output + ")";
    }
}

std::vector<std::string> NamespaceHost::command(const std::vector<std::string>& argv) const
{
    std::vector<std::string> line{nsenter_tool, "--target", std::to_string(pid()), "--net", "--mount", "--"};
    line.insert(line.end(), argv.begin(), argv.end());
    return line;
}

bool NamespaceHost::run(const std::vector<std::string>& argv) const
{
    return run_to_success(command(argv));
}

std::string NamespaceHost::enter() const
{
    for (const auto& [kind, flag] : {std::pair{"net", CLONE_NEWNET}, std::pair{"mnt", CLONE_NEWNS}})
    {
        const std::string path = "/proc/" + std::to_string(pid()) + "/ns/" + kind;
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, flag) != 0)
        {
            const std::string reason = std::strerror(errno);
            if (fd >= 0)
            {
                close(fd);
            }
            return std::string("cannot enter the namespace host's ") + kind + " namespace: " + reason;
        }
        close(fd);
    }
    return "";
}

bool NamespaceHost::configure_interface(const std::string& interface, const std::string& address) const
{
    return run({"/bin/sh", "-c",
                ip_tool + " addr add " + address + " dev " + interface + " && " + ip_tool + " link set " + interface +
                    " up multicast on && " + ip_tool + " route add 224.0.0.0/4 dev " + interface});
}

Finished run_to_end(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                    std::chrono::milliseconds timeout)
{
    ChildProcess child(argv, true, extra_env);
    while (child.read_line(timeout))
    {
    }
    return {child.wait_exit(timeout).value_or(-1), child.lines()};
}

bool run_to_success(const std::vector<std::string>& argv, std::chrono::milliseconds timeout)
{
    return run_to_end(argv, {}, timeout).exit_code == 0;
}

bool ip(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{ip_tool};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_to_success(argv);
}

bool add_veth(const NamespaceHost& a, const std::string& interface_a, const NamespaceHost& b,
              const std::string& interface_b)
{
    return ip({"link", "add", interface_a, "netns", std::to_string(a.pid()), "type", "veth", "peer", "name",
               interface_b, "netns", std::to_string(b.pid())});
}

PrivateFolder::PrivateFolder()
{
    char pattern[] = "/tmp/moxel-XXXXXX";
    if (mkdtemp(pattern) != nullptr)
    {
        path_ = pattern;
    }
}

PrivateFolder::~PrivateFolder()
{
    if (!path_.empty())
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

std::string namespace_hosts_unavailable()
{
    if (geteuid() != 0)
    {
        return "network and mount namespaces need root";
    }
    for (const std::string& tool : {ip_tool, nsenter_tool, unshare_tool})
    {
        if (access(tool.c_str(), X_OK) != 0)
        {
            return tool + " is missing (iproute2, util-linux)";
        }
    }
    return "";
}

}  // namespace moxel::harness
