#pragma once

#include "NamespaceHost.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace moxel_harness {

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

private:
    NamespaceHost switch_;
    std::vector<std::unique_ptr<NamespaceHost>> hosts_;
    std::string failure_;
};

}  // namespace moxel_harness
