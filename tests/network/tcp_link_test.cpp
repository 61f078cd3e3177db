// The bus over TCP across a WAN-like link between two namespace hosts: 100 ms
// each way (wirefilter) and 2 % loss each way (nftables), the shipped server
// profile on host A and the client profile on host B, which takes no
// incoming connection (as behind a NAT). Round trips of 4 B, 1 MiB and the
// largest payload cross both ways, plain and secure, and no publish waits
// on the link past its timeout.
#include "LinkPeers.h"
#include "SecureMembers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <numeric>
#include <sstream>

using namespace moxel_test;

namespace {

const std::string config_dir = MOXEL_SOURCE_DIR "/config/";
const std::string server_address = "10.213.7.1";
constexpr std::size_t mebibyte = 1024 * 1024;
constexpr long publish_timeout_ms = 3000;  // Moxel::default_client_setting

std::string read_text(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

void replace_all(std::string& text, const std::string& from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    {
        text.replace(at, from.size(), to);
    }
}

/// The shipped TCP profiles, the client's pointed at host A, in a folder of
/// the test's own; `nodelay` false turns Nagle's algorithm back on.
struct TcpProfiles
{
    explicit TcpProfiles(bool nodelay = true)
    {
        for (const char* role : {"server", "client"})
        {
            std::string text = read_text(config_dir + "tcp-" + role + "-profile.xml");
            replace_all(text, "203.0.113.10", server_address);
            if (!nodelay)
            {
                replace_all(text, "<enable_tcp_nodelay>true", "<enable_tcp_nodelay>false");
            }
            std::ofstream(folder.file(std::string(role) + ".xml")) << text;
        }
    }

    std::string server() const { return "FASTRTPS_DEFAULT_PROFILES_FILE=" + folder.file("server.xml"); }
    std::string client() const { return "FASTRTPS_DEFAULT_PROFILES_FILE=" + folder.file("client.xml"); }

    moxel::harness::PrivateFolder folder;
};

struct RoundTrip
{
    std::size_t size = 0;
    long round_trip_ms = -1;
    long publish_ms = -1;
};

/// What a `link_peer ping` printed: its round trips, and every other line.
struct Pings
{
    std::vector<RoundTrip> trips;
    std::vector<std::string> failures;
};

/// `link_peer ping SIZES...` on `ping_host` against `link_peer pong` on
/// `pong_host`, each with its own environment (profile, security).
Pings ping_pong(const NamespaceHost& ping_host, const std::vector<std::string>& ping_env,
                const NamespaceHost& pong_host, const std::vector<std::string>& pong_env,
                const std::vector<std::size_t>& sizes)
{
    Pings pings;
    auto pong = start_peer(pong_host, {"pong"}, pong_env);
    if (!pong->wait_for_line_containing("ready", 20s))
    {
        pings.failures.push_back("the pong peer did not start");
        dump("pong", *pong);
        return pings;
    }
    std::vector<std::string> args{"ping"};
    for (const std::size_t size : sizes)
    {
        args.push_back(std::to_string(size));
    }
    auto ping = start_peer(ping_host, args, ping_env);
    while (auto line = ping->read_line(150s))
    {
        if (line->rfind("round trip ", 0) == 0)
        {
            RoundTrip trip;
            std::istringstream fields(line->substr(11));
            std::string unit;
            fields >> trip.size >> trip.round_trip_ms >> unit >> unit >> trip.publish_ms;
            pings.trips.push_back(trip);
        }
        else if (line->find("failed") != std::string::npos || line->rfind("no ", 0) == 0)
        {
            pings.failures.push_back(*line);
        }
    }
    ping->wait_exit(10s);
    if (pings.trips.size() != sizes.size())
    {
        dump("ping", *ping);
        dump("pong", *pong);
    }
    return pings;
}

/// What `host` has sent on its link so far, in bytes (netlink's count, from
/// inside the host); -1 when it cannot be read.
long long transmitted_bytes(const NamespaceHost& host)
{
    const auto shown = moxel::harness::run_to_end(host.command({"/usr/sbin/ip", "-j", "-s", "link", "show", "link0"}));
    const std::string tx = "\"tx\":{\"bytes\":";
    for (const std::string& line : shown.lines)
    {
        if (const auto at = line.find(tx); at != std::string::npos)
        {
            return std::stoll(line.substr(at + tx.size()));
        }
    }
    return -1;
}

std::string describe(const std::vector<RoundTrip>& trips)
{
    std::string text;
    for (const RoundTrip& trip : trips)
    {
        text += (text.empty() ? "" : "; ") + std::to_string(trip.size) + " B: " + std::to_string(trip.round_trip_ms) +
                " ms (publish " + std::to_string(trip.publish_ms) + " ms)";
    }
    return text;
}

/// A WAN-like link: 100 ms each way and 2 % loss each way, and host B takes
/// no incoming TCP connection (what a NAT does to the members behind it).
class WanLink
{
public:
    WanLink() : hosts_(LinkHosts::Link::delayed, {"--delay", "100"})
    {
        reason_ = skip_reason(hosts_);
        if (!reason_.empty())
        {
            return;
        }
        const moxel::harness::PrivateFolder folder;
        const std::string file = folder.file("nat.nft");
        std::ofstream(file) << "table inet moxel_nat {\n"
                               "  chain input {\n"
                               "    type filter hook input priority 0;\n"
                               "    iifname \"link0\" tcp flags & (syn | ack) == syn drop\n"
                               "  }\n"
                               "}\n";
        if (!hosts_.drop_incoming("numgen random mod 100 < 2") || !hosts_.b().run({"/usr/sbin/nft", "-f", file}))
        {
            reason_ = "could not make the link lossy or host B closed to incoming connections";
        }
    }

    const std::string& skip_reason_text() const { return reason_; }
    const LinkHosts& hosts() const { return hosts_; }

private:
    LinkHosts hosts_;
    std::string reason_;
};

class TcpAcrossAWan : public ::testing::TestWithParam<bool>
{
};

TEST_P(TcpAcrossAWan, RoundTripsOfEverySizeCrossBothWaysAndPublishNeverWaitsOnTheLink)
{
    const bool secure = GetParam();
    WanLink link;
    if (!link.skip_reason_text().empty())
    {
        GTEST_SKIP() << link.skip_reason_text();
    }
    const TcpProfiles profiles;
    std::optional<TempKeystore> keystore;
    std::vector<std::string> server_env{profiles.server()}, client_env{profiles.client()};
    if (secure)
    {
        keystore.emplace();
        // Each host runs both ends in turn: one member folder per host.
        server_env.push_back(security_env(keystore->enroll_full("Wan_Server", 0)));
        client_env.push_back(security_env(keystore->enroll_full("Wan_Client", 0)));
    }
    const std::vector<std::size_t> sizes{4, 4, 4, mebibyte, 4 * mebibyte};

    for (const bool client_pings : {true, false})
    {
        SCOPED_TRACE(client_pings ? "the client pings the server" : "the server pings the client");
        const auto& hosts = link.hosts();
        const NamespaceHost& pinging = client_pings ? hosts.b() : hosts.a();
        const long long sent_before = transmitted_bytes(pinging);
        const Pings pings = client_pings ? ping_pong(hosts.b(), client_env, hosts.a(), server_env, sizes)
                                         : ping_pong(hosts.a(), server_env, hosts.b(), client_env, sizes);
        EXPECT_TRUE(pings.failures.empty()) << pings.failures.front();
        ASSERT_EQ(pings.trips.size(), sizes.size()) << "round trips done: " << describe(pings.trips);
        for (const RoundTrip& trip : pings.trips)
        {
            EXPECT_LT(trip.publish_ms, publish_timeout_ms) << "publish of " << trip.size << " bytes waited on the link";
        }
        const auto payload = std::accumulate(sizes.begin(), sizes.end(), std::size_t(0));
        note(std::string(secure ? "secure, " : "") + (client_pings ? "client to server" : "server to client") +
             " over TCP, 100 ms and 2 % loss each way: " + describe(pings.trips) + "; the pinging host sent " +
             std::to_string((transmitted_bytes(pinging) - sent_before) / 1000) + " kB for " +
             std::to_string(payload / 1000) + " kB of commands");
    }
}

long median_round_trip(std::vector<RoundTrip> trips)
{
    std::sort(trips.begin(), trips.end(),
              [](const RoundTrip& a, const RoundTrip& b) { return a.round_trip_ms < b.round_trip_ms; });
    return trips.empty() ? -1 : trips[trips.size() / 2].round_trip_ms;
}

// The figures beside UDP's: Nagle's algorithm holds a small message back
// until the previous one is acknowledged, so the profiles turn it off.
TEST(TcpAcrossAWanFigures, FourByteRoundTripsOverUdpAndOverTcpWithAndWithoutNagle)
{
    WanLink link;
    if (!link.skip_reason_text().empty())
    {
        GTEST_SKIP() << link.skip_reason_text();
    }
    const TcpProfiles nodelay(true), nagle(false);
    const std::vector<std::string> udp{"FASTRTPS_DEFAULT_PROFILES_FILE=" + config_dir + "multi-host-profile.xml"};
    struct Case
    {
        const char* name;
        std::vector<std::string> server, client;
    };
    const std::vector<Case> cases{{"UDP (multi-host profile)", udp, udp},
                                  {"TCP with Nagle's algorithm", {nagle.server()}, {nagle.client()}},
                                  {"TCP with TCP_NODELAY (the profiles)", {nodelay.server()}, {nodelay.client()}}};
    // The first round trip also waits for discovery to settle.
    const std::vector<std::size_t> sizes(21, 4);
    std::string figures;
    for (const Case& each : cases)
    {
        SCOPED_TRACE(each.name);
        Pings pings = ping_pong(link.hosts().b(), each.client, link.hosts().a(), each.server, sizes);
        ASSERT_EQ(pings.trips.size(), sizes.size()) << "round trips done: " << describe(pings.trips);
        pings.trips.erase(pings.trips.begin());
        figures += (figures.empty() ? "" : "; ") + std::string(each.name) + " " +
                   std::to_string(median_round_trip(pings.trips)) + " ms";
    }
    note("median of 20 round trips of 4 B, 100 ms and 2 % loss each way: " + figures);
}

struct UnbindableCase
{
    const char* name;
    bool port_taken;  // else the profile names an address the host lacks
    const char* named_cause;
};

void PrintTo(const UnbindableCase& unbindable, std::ostream* out)
{
    *out << unbindable.name;
}

class UnbindableListeningPort : public ::testing::TestWithParam<UnbindableCase>
{
};

// Fast DDS 2.9.1 logs that its acceptor failed and runs the participant
// without it, a member nobody can reach; the client refuses it instead.
TEST_P(UnbindableListeningPort, IsRefusedAtCreationNamingThePortAndTheCause)
{
    const NamespaceHost host;
    if (const std::string reason = moxel::harness::namespace_hosts_unavailable(); !reason.empty() || !host.failure().empty())
    {
        GTEST_SKIP() << reason << host.failure() << "; the listening port test is skipped";
    }
    const TcpProfiles profiles;
    std::string server_profile = profiles.server();
    std::unique_ptr<ChildProcess> listener;
    if (GetParam().port_taken)
    {
        listener = start_peer(host, {"pong"}, {server_profile});
        ASSERT_TRUE(listener->wait_for_line_containing("ready", 20s));
    }
    else
    {
        std::string text = read_text(profiles.folder.file("server.xml"));
        replace_all(text, "<type>TCPv4</type>",
                    "<type>TCPv4</type><interfaceWhiteList><address>192.0.2.1</address></interfaceWhiteList>");
        std::ofstream(profiles.folder.file("foreign.xml")) << text;
        server_profile = "FASTRTPS_DEFAULT_PROFILES_FILE=" + profiles.folder.file("foreign.xml");
    }
    const auto sent = moxel::harness::run_to_end(
        host.command({program_path("moxel"), "send", "Command", "--dest", "Vesk_Service", "--data", "01"}),
        {server_profile}, 20s);
    EXPECT_EQ(sent.exit_code, 1);
    EXPECT_TRUE(any_line_has(sent.lines, GetParam().named_cause))
        << (sent.lines.empty() ? "(no output)" : sent.lines.back());
    EXPECT_FALSE(any_line_has(sent.lines, "TCPTransport Error binding")) << "Fast DDS tried to bind it after all";
}

INSTANTIATE_TEST_SUITE_P(
    Causes, UnbindableListeningPort,
    ::testing::Values(UnbindableCase{"PortTaken", true,
                                     "the TCP listening port 5100 on 0.0.0.0 of its profile is not free: another "
                                     "process listens on it"},
                      UnbindableCase{"ForeignAddress", false,
                                     "the TCP listening port 5100 on 192.0.2.1 of its profile is not free: the address "
                                     "is not one of this host's"}),
    [](const auto& info) { return std::string(info.param.name); });

// The handshake's messages go whole: a secure member raises a TCP
// transport's smaller message size to what they need, and says so.
TEST(SecureTcpProfile, ASmallMaxMessageSizeIsRaisedForTheHandshake)
{
    const NamespaceHost host;
    if (const std::string reason = moxel::harness::namespace_hosts_unavailable(); !reason.empty() || !host.failure().empty())
    {
        GTEST_SKIP() << reason << host.failure() << "; the secure TCP profile test is skipped";
    }
    const TcpProfiles profiles;
    std::string text = read_text(profiles.folder.file("server.xml"));
    replace_all(text, "<type>TCPv4</type>", "<type>TCPv4</type><maxMessageSize>1400</maxMessageSize>");
    std::ofstream(profiles.folder.file("small.xml")) << text;
    const TempKeystore keystore;
    const auto sent = moxel::harness::run_to_end(
        host.command({program_path("moxel"), "send", "Command", "--dest", "Vesk_Service", "--data", "01", "--wait-match",
                      "3"}),
        {"FASTRTPS_DEFAULT_PROFILES_FILE=" + profiles.folder.file("small.xml"),
         security_env(keystore.enroll_full("Pold_Service", 0))},
        20s);
    EXPECT_TRUE(any_line_has(sent.lines, "the profile's TCP maxMessageSize of 1400 bytes is raised to"))
        << (sent.lines.empty() ? "(no output)" : sent.lines.back());
    EXPECT_FALSE(any_line_has(sent.lines, "Cannot serialize ParticipantGenericMessage"));
}

INSTANTIATE_TEST_SUITE_P(Security, TcpAcrossAWan, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Secure" : "Plain"; });

}  // namespace
