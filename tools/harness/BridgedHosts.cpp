#include "BridgedHosts.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace moxel::harness {
namespace {

const std::string ip_tool = "/usr/sbin/ip";

// Runs `ip -batch` with `commands` (one a line), in `host` or, without one, here.
bool ip_batch(const std::string& commands, const NamespaceHost* host)
{
    char path[] = "/tmp/moxel-ip-batch-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
    {
        return false;
    }
    close(fd);
    std::ofstream(path) << commands;
    const std::vector<std::string> argv{ip_tool, "-batch", path};
    const bool done = host != nullptr ? host->run(argv) : run_to_success(argv);
    unlink(path);
    return done;
}

}  // namespace

BridgedHosts::BridgedHosts(std::size_t count)
{
    failure_ = switch_.failure();
    std::string links, bridge = "link add br0 type bridge mcast_snooping 0\nlink set br0 up\n";
    for (std::size_t i = 0; i < count && failure_.empty(); ++i)
    {
        hosts_.push_back(std::make_unique<NamespaceHost>());
        failure_ = hosts_.back()->failure();
        const std::string port = "h" + std::to_string(i);
        links += "link add link0 netns " + std::to_string(hosts_.back()->pid()) + " type veth peer name " + port +
                 " netns " + std::to_string(switch_.pid()) + "\n";
        bridge += "link set " + port + " master br0 up\n";
    }
    if (!failure_.empty())
    {
        return;
    }
    if (!ip_batch(links, nullptr) || !ip_batch(bridge, &switch_))
    {
        failure_ = "could not join " + std::to_string(count) + " namespace hosts to a bridge";
        return;
    }
    // A LAN's switch forwards frames without looking into them; where
    // br_netfilter is loaded, Linux passes each bridged frame through the
    // bridge namespace's (empty) iptables as well, which at 250 hosts cost
    // the members 6 % of their CPU at the start, every multicast
    // datagram once per port it is flooded to.
    const std::string no_netfilter =
        "for f in /proc/sys/net/bridge/bridge-nf-call-*; do [ ! -e \"$f\" ] || echo 0 > \"$f\" || exit 1; done";
    if (!switch_.run({"/bin/sh", "-c", no_netfilter}))
    {
        failure_ = "could not stop the bridge of the namespace hosts from calling netfilter";
        return;
    }
    for (std::size_t i = 0; i < count; ++i)
    {
        if (!hosts_[i]->configure_interface("link0", address(i) + "/16"))
        {
            failure_ = "could not configure the link of namespace host " + std::to_string(i);
            return;
        }
    }
}

std::string BridgedHosts::address(std::size_t i)
{
    return "10.214." + std::to_string((i + 1) / 256) + "." + std::to_string((i + 1) % 256);
}

bool BridgedHosts::write_profile_for_servers_on_hosts_0_and_1(const std::string& example, const std::string& path)
{
    std::ifstream in(example);
    std::stringstream text;
    text << in.rdbuf();
    std::string profile = text.str();
    for (const auto& [example_address, host] : {std::pair{"192.168.1.10", 0}, std::pair{"192.168.1.11", 1}})
    {
        const std::string from = example_address;
        for (auto at = profile.find(from); at != std::string::npos; at = profile.find(from))
        {
            profile.replace(at, from.size(), address(host));
        }
    }
    std::ofstream out(path);
    out << profile;
    return !profile.empty() && static_cast<bool>(out);
}

std::optional<BridgedHosts::Sent> BridgedHosts::sent(std::size_t i) const
{
    // A process's /proc/PID/net/dev is its network namespace's: the holder's
    // is the host's, read from here: a program started in each host, one
    // after the other across hundreds of hosts, would read the first and the
    // last at times too far apart for a window of seconds.
    std::ifstream dev("/proc/" + std::to_string(host(i).pid()) + "/net/dev");
    std::string line;
    while (std::getline(dev, line))
    {
        const auto colon = line.find(':');
        if (colon == std::string::npos || line.find("link0") > colon)
        {
            continue;
        }
        std::istringstream fields(line.substr(colon + 1));
        uint64_t value = 0;
        std::vector<uint64_t> values;
        while (fields >> value)
        {
            values.push_back(value);
        }
        // Receive: bytes packets errs drop fifo frame compressed multicast; then transmit.
        if (values.size() >= 10)
        {
            return Sent{values[9], values[8]};
        }
    }
    return std::nullopt;
}

std::optional<uint64_t> BridgedHosts::receive_buffer_drops(std::size_t i) const
{
    // Two "Udp:" lines, the names of the counters and their values.
    std::ifstream snmp("/proc/" + std::to_string(host(i).pid()) + "/net/snmp");
    std::string line;
    std::vector<std::string> names;
    while (std::getline(snmp, line))
    {
        if (line.rfind("Udp: ", 0) != 0)
        {
            continue;
        }
        std::istringstream fields(line.substr(5));
        if (names.empty())
        {
            for (std::string name; fields >> name;)
            {
                names.push_back(name);
            }
            continue;
        }
        for (std::size_t k = 0; k < names.size(); ++k)
        {
            uint64_t value = 0;
            if (!(fields >> value))
            {
                return std::nullopt;
            }
            if (names[k] == "RcvbufErrors")
            {
                return value;
            }
        }
    }
    return std::nullopt;
}

}  // namespace moxel::harness
