// The bus over imperfect links between two hosts (namespaces the tests make
// and remove): loss, delay, partitions shorter and longer than the lease.
// Commands are numbered; the subscriber's list of numbers shows any loss,
// duplicate or reordering.
#include "LinkHosts.h"

#include "BusPeer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <thread>
#include <unistd.h>

using namespace moxel_test;

namespace {

const std::string profile = "FASTRTPS_DEFAULT_PROFILES_FILE=" MOXEL_SOURCE_DIR "/config/multi-host-profile.xml";

// Why these hosts cannot carry a link test here, or "".
std::string skip_reason(const LinkHosts& hosts)
{
    std::string reason = namespace_hosts_unavailable();
    if (reason.empty() && access("/usr/sbin/nft", X_OK) != 0)
    {
        reason = "/usr/sbin/nft is missing (Debian's nftables)";
    }
    if (reason.empty())
    {
        reason = hosts.failure();
    }
    return reason.empty() ? reason : reason + "; the link test is skipped";
}

std::unique_ptr<ChildProcess> start_peer(const NamespaceHost& host, const std::vector<std::string>& args,
                                         const std::vector<std::string>& extra_env = {})
{
    std::vector<std::string> argv{program_path("link_peer")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env{profile};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return std::make_unique<ChildProcess>(host.command(argv), true, env);
}

/// What crossed: the numbers the subscriber got, in order of arrival.
struct Crossing
{
    std::vector<uint32_t> got;
    long publisher_ms = -1;  // from the publisher's start to all acknowledged
    std::vector<std::string> publish_failures;
};

// Reads the subscriber's numbers until it got `last` or went quiet for `quiet`.
void read_numbers(ChildProcess& subscriber, uint32_t last, std::chrono::milliseconds quiet, Crossing& crossing)
{
    while (auto line = subscriber.read_line(quiet))
    {
        if (line->rfind("got ", 0) == 0)
        {
            crossing.got.push_back(static_cast<uint32_t>(std::stoul(line->substr(4))));
            if (crossing.got.back() == last)
            {
                return;
            }
        }
    }
}

void read_publisher_end(ChildProcess& publisher, Crossing& crossing)
{
    while (auto line = publisher.read_line(70s))
    {
        if (line->rfind("publish ", 0) == 0 && line->find(" failed: ") != std::string::npos)
        {
            crossing.publish_failures.push_back(*line);
        }
        if (line->rfind("done ", 0) == 0)
        {
            crossing.publisher_ms = std::stol(line->substr(line->find(" in ") + 4));
        }
    }
    publisher.wait_exit(10s);
}

// What a peer printed, but its numbers, for a failure's diagnosis.
void dump(const std::string& role, const ChildProcess& peer)
{
    for (const auto& line : peer.lines())
    {
        if (line.rfind("got ", 0) != 0 && line.rfind("sent ", 0) != 0)
        {
            std::cerr << role << ": " << line << "\n";
        }
    }
}

/// `count` commands from host A to a subscriber on host B that was running
/// before the publisher started; a burst when `interval` is 0. The publisher
/// waits for the subscription to match, or publishes `at_once`.
Crossing cross(const LinkHosts& hosts, uint32_t count, std::chrono::milliseconds interval = 0ms,
               bool at_once = false)
{
    Crossing crossing;
    auto subscriber = start_peer(hosts.b(), {"subscribe", std::to_string(count - 1)});
    if (!subscriber->wait_for_line_containing("ready", 10s))
    {
        return crossing;
    }
    std::vector<std::string> args{"publish", std::to_string(count), std::to_string(interval.count())};
    if (at_once)
    {
        args.push_back("at-once");
    }
    auto publisher = start_peer(hosts.a(), args);
    Background reader([&] { read_publisher_end(*publisher, crossing); });
    Crossing got;
    read_numbers(*subscriber, count - 1, 30s, got);
    reader.finish();
    crossing.got = std::move(got.got);
    if (crossing.got.size() != count)
    {
        dump("subscriber", *subscriber);
        dump("publisher", *publisher);
    }
    return crossing;
}

// Every number from 0 to count - 1, once each, in order.
void expect_all_in_order(const Crossing& crossing, uint32_t count)
{
    ASSERT_EQ(crossing.got.size(), count) << "commands lost or duplicated";
    for (uint32_t i = 0; i < count; ++i)
    {
        ASSERT_EQ(crossing.got[i], i) << "command " << i << " out of order";
    }
    EXPECT_TRUE(crossing.publish_failures.empty()) << crossing.publish_failures.front();
    EXPECT_GE(crossing.publisher_ms, 0) << "the publisher did not see every command acknowledged";
}

void note(const std::string& line)
{
    std::cout << "[ figures  ] " << line << std::endl;
    ::testing::Test::RecordProperty("figures", line);
}

constexpr uint32_t burst = 10000;

class LossyLink : public ::testing::TestWithParam<int>
{
};

TEST_P(LossyLink, TenThousandCommandsCrossNoneLostDuplicatedOrReordered)
{
    LinkHosts hosts(LinkHosts::Link::veth);
    if (const std::string reason = skip_reason(hosts); !reason.empty())
    {
        GTEST_SKIP() << reason;
    }
    const Crossing clean = cross(hosts, burst);
    ASSERT_NO_FATAL_FAILURE(expect_all_in_order(clean, burst));

    const int percent = GetParam();
    ASSERT_TRUE(hosts.drop_incoming("numgen random mod 100 < " + std::to_string(percent)));
    const Crossing lossy = cross(hosts, burst);
    expect_all_in_order(lossy, burst);
    note(std::to_string(burst) + " commands over a link with " + std::to_string(percent) + " % loss each way: " +
         std::to_string(lossy.publisher_ms) + " ms; clean link in the same run: " +
         std::to_string(clean.publisher_ms) + " ms");
}

INSTANTIATE_TEST_SUITE_P(Percent, LossyLink, ::testing::Values(5, 20),
                         [](const auto& info) { return std::to_string(info.param) + "PercentLoss"; });

TEST(DelayedLink, TenThousandCommandsCrossAndARunningSubscriberGetsTheFirst)
{
    LinkHosts hosts(LinkHosts::Link::delayed);
    if (const std::string reason = skip_reason(hosts); !reason.empty())
    {
        GTEST_SKIP() << reason;
    }
    // The same path without delay first, for the figure beside it.
    const Crossing undelayed = cross(hosts, burst);
    ASSERT_NO_FATAL_FAILURE(expect_all_in_order(undelayed, burst));

    // 50 ms +- 10 ms each way. The publisher starts after the subscriber and
    // publishes at once, so command 0 is the start-up race.
    ASSERT_TRUE(hosts.restart_wirefilter({"--delay", "50+10"}));
    const Crossing delayed = cross(hosts, burst, 0ms, true);
    ASSERT_FALSE(delayed.got.empty()) << "nothing crossed the delayed link";
    EXPECT_EQ(delayed.got.front(), 0u) << "the running subscriber missed the publisher's first command";
    expect_all_in_order(delayed, burst);
    note(std::to_string(burst) + " commands over a link delayed 50 +- 10 ms each way: " +
         std::to_string(delayed.publisher_ms) + " ms; the same path undelayed: " +
         std::to_string(undelayed.publisher_ms) + " ms");
}

}  // namespace
