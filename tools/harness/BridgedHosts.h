#pragma once

#include "NamespaceHost.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace moxel::harness {

/// Many namespace hosts on one Linux bridge, as on a LAN: the bridge sits in
/// a namespace host of its own, host i has "link0" with address(i) in
/// 10.214.0.0/16. Everything ends with this object.
class BridgedHosts
{
public:
    explicit BridgedHosts(std::size_t count);

    /// "" when every host is up on the bridge, else why not.
    const std::string& failure() const { return failure_; }

    std::size_t size() const { return hosts_.size(); }
    const NamespaceHost& host(std::size_t i) const { return *hosts_[i]; }

    /// Host i's address, without prefix length.
    static std::string address(std::size_t i);

    struct Sent
    {
        uint64_t packets = 0;
        uint64_t bytes = 0;
    };

    /// What host i has sent on its link so far; nullopt if it cannot be read.
    std::optional<Sent> sent(std::size_t i) const;

    /// The UDP datagrams host i has dropped so far because a socket's receive
    /// buffer was full (RcvbufErrors); nullopt if it cannot be read.
    std::optional<uint64_t> receive_buffer_drops(std::size_t i) const;

    /// Writes the example profile at `example` to `path` with the example
    /// addresses of its discovery servers (192.168.1.10 and .11) replaced by
    /// those of hosts 0 and 1; false if either file fails.
    static bool write_profile_for_servers_on_hosts_0_and_1(const std::string& example, const std::string& path);

private:
    NamespaceHost switch_;
    std::vector<std::unique_ptr<NamespaceHost>> hosts_;
    std::string failure_;
};

}  // namespace moxel::harness
