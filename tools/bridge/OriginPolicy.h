#pragma once

// Which browser pages may open a connection to the bridge. A value type
// with no sockets: the server passes the handshake's Origin and Host.
//
// A page may connect when it is one of the --allow-origin ones, or when it
// is the bridge's own: its Origin is the very scheme, host and port that the
// browser sent the connection to (the Host header), and that host names the
// bridge (an address it listens on, any address when it listens on all of
// them, localhost on loopback, or this machine's name). A page of another
// site whose name an attacker made resolve to the bridge (DNS rebinding)
// carries that name in Host, which names nothing of the bridge's.

#include <cstdint>
#include <string>
#include <vector>

namespace moxel::bridge {

class OriginPolicy
{
public:
    /// `listen_address`: the address the bridge listens on (0.0.0.0 and ::
    /// for every one); `machine_name`: this host's name (gethostname).
    OriginPolicy(std::string listen_address, uint16_t port, std::vector<std::string> extra_origins,
                 std::string machine_name);

    /// Whether a connection whose handshake carried `origin` ("" when none:
    /// not a browser) and `host` may go on.
    bool allows(const std::string& origin, const std::string& host) const;

    /// The origins allowed whatever the Host: the --allow-origin ones and
    /// the bridge's own page at its listening address (http://localhost:PORT
    /// too on loopback).
    std::vector<std::string> fixed_origins() const;

private:
    bool names_the_bridge(const std::string& host_name) const;

    std::string address_;
    uint16_t port_;
    std::vector<std::string> extra_;
    std::string machine_;
    bool wildcard_ = false;
    bool loopback_ = false;
};

/// `host` with brackets when it is an IPv6 address, as a URL writes it.
std::string url_host(const std::string& host);

}  // namespace moxel::bridge
