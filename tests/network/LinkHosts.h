#pragma once

#include "NamespaceHost.h"

#include <string>

namespace moxel_test {

using moxel::harness::NamespaceHost;

/// Two namespace hosts, A (10.213.7.1) and B (10.213.7.2), on one link named
/// "link0" on both sides: a veth pair, or taps joined through two vde
/// switches and a wirefilter that delays each packet.
class LinkHosts
{
public:
    enum class Link
    {
        veth,
        delayed,
    };

    /// `wirefilter_args`: the wirefilter's options for a delayed link.
    explicit LinkHosts(Link link, const std::vector<std::string>& wirefilter_args = {});
    ~LinkHosts();

    /// "" when both hosts and the link are up, else why not (for GTEST_SKIP).
    const std::string& failure() const { return failure_; }

    const NamespaceHost& a() const { return a_; }
    const NamespaceHost& b() const { return b_; }

    /// Both hosts drop what they receive on the link and match `condition`
    /// (an nftables expression; "" drops everything): loss, or a partition.
    /// On receipt, so that senders see no error, as with a lossy wire.
    bool drop_incoming(const std::string& condition);

    /// Both hosts send everything again.
    bool stop_dropping();

    /// Replaces the wirefilter of a delayed link with one of `args`.
    bool restart_wirefilter(const std::vector<std::string>& args);

private:
    bool start_vde_switch(const NamespaceHost& host, const std::string& name);

    NamespaceHost a_, b_;
    std::string failure_;
    std::string vde_folder_;
    std::vector<pid_t> vde_daemons_;
    pid_t wirefilter_ = -1;
};

}  // namespace moxel_test
