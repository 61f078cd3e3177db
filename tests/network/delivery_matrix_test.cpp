// Every subscriber gets every message once, intact and in order per writer,
// and its counts balance: for each kind of participant settings, each layout
// of subscribers, payloads from 4 B to 1 MiB, and writers that live long or
// are a new process per message (which leave right after their message is
// acknowledged). Hosts are namespaces on one bridge that the test makes and
// removes; with the host-local default every member is on one of them.
#include "BridgedHosts.h"
#include "BusPeer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

using namespace moxel_test;
using moxel::harness::BridgedHosts;

namespace {

enum class Settings
{
    host_local,
    multicast_profile,
    discovery_servers,
    udp_1400,
};

struct SettingsCase
{
    const char* name;
    Settings settings;
};

struct LayoutCase
{
    const char* name;
    /// Subscriptions of each subscriber process, in order.
    std::vector<std::size_t> subscriptions;
};

void PrintTo(const SettingsCase& c, std::ostream* out)
{
    *out << c.name;
}

void PrintTo(const LayoutCase& c, std::ostream* out)
{
    *out << c.name;
}

constexpr uint32_t messages_per_writer_kind = 5;
const std::vector<std::size_t> payload_sizes{4, 64 * 1024, 1024 * 1024};

// UDP alone, with messages below an Ethernet frame, and the three hosts as
// initial peers, as where multicast does not cross the network; 32 members
// a host. The longer a newcomer's first announcement takes to send, the
// likelier a running member's answer comes before the newcomer can take it in.
const char* udp_1400_profile = R"(<?xml version="1.0" encoding="UTF-8" ?>
<dds xmlns="http://www.eprosima.com/XMLSchemas/fastRTPS_Profiles">
    <profiles>
        <transport_descriptors>
            <transport_descriptor>
                <transport_id>udp_1400</transport_id>
                <type>UDPv4</type>
                <maxMessageSize>1400</maxMessageSize>
                <maxInitialPeersRange>32</maxInitialPeersRange>
            </transport_descriptor>
        </transport_descriptors>
        <participant profile_name="udp_1400" is_default_profile="true">
            <rtps>
                <useBuiltinTransports>false</useBuiltinTransports>
                <userTransports><transport_id>udp_1400</transport_id></userTransports>
                <builtin>
                    <initialPeersList>
                        <locator><udpv4><address>10.214.0.1</address></udpv4></locator>
                        <locator><udpv4><address>10.214.0.2</address></udpv4></locator>
                        <locator><udpv4><address>10.214.0.3</address></udpv4></locator>
                    </initialPeersList>
                </builtin>
            </rtps>
        </participant>
    </profiles>
</dds>
)";

/// What one subscription got: per writer, the numbers in order of arrival.
struct Received
{
    std::map<std::string, std::vector<uint32_t>> numbers_by_writer;
    std::size_t damaged = 0;
};

/// What one subscriber process printed that the test checks.
struct SubscriberEnd
{
    std::vector<Received> subscriptions;
    std::string counts;
};

void read_subscriber(ChildProcess& process, std::size_t subscriptions, SubscriberEnd& end)
{
    end.subscriptions.resize(subscriptions);
    while (auto line = process.read_line(90s))
    {
        std::istringstream words(*line);
        std::string word;
        words >> word;
        if (word == "got")
        {
            std::size_t sub = 0;
            std::string writer, state;
            uint32_t number = 0;
            std::size_t size = 0;
            words >> sub >> writer >> number >> size >> state;
            if (sub < subscriptions)
            {
                end.subscriptions[sub].numbers_by_writer[writer].push_back(number);
                end.subscriptions[sub].damaged += state != "intact";
            }
        }
        else if (word == "counts")
        {
            end.counts = line->substr(7);
        }
    }
}

class DeliveryMatrix : public ::testing::TestWithParam<std::tuple<SettingsCase, LayoutCase>>
{
};

TEST_P(DeliveryMatrix, EverySubscriberGetsEveryMessageOnceInOrder)
{
    if (const std::string reason = moxel::harness::namespace_hosts_unavailable(); !reason.empty())
    {
        GTEST_SKIP() << reason << "; the delivery matrix is skipped";
    }
    const auto& [settings, layout] = GetParam();
    const auto start = std::chrono::steady_clock::now();
    BridgedHosts hosts(3);
    if (!hosts.failure().empty())
    {
        GTEST_SKIP() << hosts.failure() << "; the delivery matrix is skipped";
    }
    moxel::harness::PrivateFolder folder;
    ASSERT_FALSE(folder.path().empty());

    std::vector<std::string> env;
    std::vector<std::unique_ptr<ChildProcess>> servers;
    switch (settings.settings)
    {
    case Settings::host_local:
        break;
    case Settings::multicast_profile:
        env.push_back("FASTRTPS_DEFAULT_PROFILES_FILE=" MOXEL_SOURCE_DIR "/config/multi-host-profile.xml");
        break;
    case Settings::discovery_servers:
    {
        const std::string profile = folder.path() + "/discovery-server-client-profile.xml";
        ASSERT_TRUE(BridgedHosts::write_profile_for_servers_on_hosts_0_and_1(
            MOXEL_SOURCE_DIR "/config/discovery-server-client-profile.xml", profile));
        env.push_back("FASTRTPS_DEFAULT_PROFILES_FILE=" + profile);
        for (std::size_t id = 0; id < 2; ++id)
        {
            servers.push_back(std::make_unique<ChildProcess>(
                hosts.host(id).command({"/usr/bin/fast-discovery-server", "-i", std::to_string(id), "-l",
                                        BridgedHosts::address(id), "-p", "11811"}),
                true));
            ASSERT_TRUE(servers.back()->wait_for_line_containing("Server is running", 10s));
        }
        break;
    }
    case Settings::udp_1400:
    {
        const std::string profile = folder.path() + "/udp-1400-profile.xml";
        std::ofstream(profile) << udp_1400_profile;
        env.push_back("FASTRTPS_DEFAULT_PROFILES_FILE=" + profile);
        break;
    }
    }
    // With the host-local default the bus ends at the host: everyone on host 0.
    const bool one_host = settings.settings == Settings::host_local;
    const auto subscriber_host = [&](std::size_t i) -> const moxel::harness::NamespaceHost& {
        return hosts.host(one_host ? 0 : i % 2);
    };
    const auto& writer_host = hosts.host(one_host ? 0 : 2);

    const uint64_t expected = payload_sizes.size() * 2 * messages_per_writer_kind;
    std::vector<std::unique_ptr<ChildProcess>> subscribers;
    std::vector<SubscriberEnd> ends(layout.subscriptions.size());
    for (std::size_t i = 0; i < layout.subscriptions.size(); ++i)
    {
        subscribers.push_back(std::make_unique<ChildProcess>(
            subscriber_host(i).command({program_path("delivery_peer"), "subscribe",
                                        std::to_string(layout.subscriptions[i]), std::to_string(expected)}),
            true, env));
        ASSERT_TRUE(subscribers.back()->wait_for_line_containing("ready", 20s)) << "subscriber " << i;
    }
    std::vector<std::unique_ptr<Background>> readers;
    for (std::size_t i = 0; i < subscribers.size(); ++i)
    {
        readers.push_back(std::make_unique<Background>(
            [&, i] { read_subscriber(*subscribers[i], layout.subscriptions[i], ends[i]); }));
    }

    // One writer kind after the other, one payload size after the other.
    const auto send = [&](const std::string& writer, uint32_t first, uint32_t count, std::size_t size) {
        ChildProcess publisher(writer_host.command({program_path("delivery_peer"), "publish", writer,
                                                    std::to_string(first), std::to_string(count), std::to_string(size)}),
                               true, env);
        EXPECT_TRUE(publisher.wait_for_line_containing("done", 90s)) << writer << " did not finish";
        EXPECT_EQ(publisher.wait_exit(30s), 0) << writer;
    };
    std::map<std::string, std::vector<uint32_t>> sent;
    uint32_t number = 0;
    for (const std::size_t size : payload_sizes)
    {
        const std::string long_lived = "long-lived-" + std::to_string(size);
        send(long_lived, number, messages_per_writer_kind, size);
        for (uint32_t i = 0; i < messages_per_writer_kind; ++i)
        {
            sent[long_lived].push_back(number++);
        }
        for (uint32_t i = 0; i < messages_per_writer_kind; ++i)
        {
            const std::string once = "once-" + std::to_string(size) + "-" + std::to_string(i);
            send(once, number, 1, size);
            sent[once].push_back(number++);
        }
    }
    for (std::size_t i = 0; i < subscribers.size(); ++i)
    {
        EXPECT_EQ(readers[i]->finish(), "");
        EXPECT_EQ(subscribers[i]->wait_exit(30s), 0);
        for (std::size_t sub = 0; sub < ends[i].subscriptions.size(); ++sub)
        {
            const Received& got = ends[i].subscriptions[sub];
            EXPECT_EQ(got.numbers_by_writer, sent)
                << "subscriber " << i << ", subscription " << sub << ": lost, duplicated or out of order";
            EXPECT_EQ(got.damaged, 0u) << "subscriber " << i << ", subscription " << sub;
        }
        // taken = delivered + dropped, and nothing left pending.
        std::istringstream counts(ends[i].counts);
        uint64_t taken = 0, delivered = 0, dropped = 0, pending = 1;
        ASSERT_TRUE(counts >> taken >> delivered >> dropped >> pending) << "subscriber " << i << " gave no counts";
        EXPECT_EQ(taken, delivered + dropped) << "subscriber " << i;
        EXPECT_EQ(pending, 0u) << "subscriber " << i;
        EXPECT_EQ(delivered, expected * layout.subscriptions[i]) << "subscriber " << i;
    }
    std::cout << "[ figures  ] " << settings.name << ", " << layout.name << ": " << expected
              << " messages to each subscription in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
              << " ms (hosts included)" << std::endl;
}

INSTANTIATE_TEST_SUITE_P(
    Cells, DeliveryMatrix,
    ::testing::Combine(::testing::Values(SettingsCase{"HostLocal", Settings::host_local},
                                         SettingsCase{"MulticastProfile", Settings::multicast_profile},
                                         SettingsCase{"DiscoveryServers", Settings::discovery_servers},
                                         SettingsCase{"Udp1400", Settings::udp_1400}),
                       ::testing::Values(LayoutCase{"OneSubscriber", {1}},
                                         LayoutCase{"ThreeInOneProcess", {3}},
                                         LayoutCase{"ThreeInTwoProcesses", {2, 1}})),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

}  // namespace
