#include "LinkPeers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <unistd.h>

namespace moxel_test {
namespace {

const std::string profile = "FASTRTPS_DEFAULT_PROFILES_FILE=" MOXEL_SOURCE_DIR "/config/multi-host-profile.xml";

}  // namespace


std::string skip_reason(const LinkHosts& hosts)
{
    std::string reason = moxel::harness::namespace_hosts_unavailable();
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
                                         const std::vector<std::string>& extra_env)
{
    std::vector<std::string> argv{program_path("link_peer")};
    argv.insert(argv.end(), args.begin(), args.end());
    // A profile of the caller's replaces the multi-host one.
    const bool own_profile = std::any_of(extra_env.begin(), extra_env.end(), [](const std::string& setting) {
        return setting.rfind("FASTRTPS_DEFAULT_PROFILES_FILE=", 0) == 0;
    });
    std::vector<std::string> env = extra_env;
    if (!own_profile)
    {
        env.push_back(profile);
    }
    return std::make_unique<ChildProcess>(host.command(argv), true, env);
}


void read_numbers(ChildProcess& subscriber, uint32_t last, std::chrono::milliseconds quiet, Crossing& crossing,
                  std::chrono::steady_clock::time_point deadline)
{
    while (true)
    {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
        {
            return;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        auto line = subscriber.read_line(std::min(quiet, left));
        if (!line)
        {
            return;
        }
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
        if (line->rfind("sent ", 0) == 0)
        {
            crossing.sent.emplace_back(std::chrono::steady_clock::now(), static_cast<uint32_t>(std::stoul(line->substr(5))));
        }
        if (line->rfind("done ", 0) == 0)
        {
            crossing.publisher_ms = std::stol(line->substr(line->find(" in ") + 4));
        }
    }
    publisher.wait_exit(10s);
}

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

Crossing cross(const LinkHosts& hosts, uint32_t count, std::chrono::milliseconds interval, bool at_once,
               std::size_t size)
{
    Crossing crossing;
    auto subscriber = start_peer(hosts.b(), {"subscribe", std::to_string(count - 1)});
    if (!subscriber->wait_for_line_containing("ready", 10s))
    {
        return crossing;
    }
    std::vector<std::string> args{"publish", std::to_string(count), std::to_string(interval.count()),
                                  std::to_string(size)};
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
    const auto printed = [](const ChildProcess& peer, const std::string& text) {
        return std::any_of(peer.lines().begin(), peer.lines().end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    crossing.writer_dropped_live_reader = crossing.got.size() != count &&
                                          printed(*publisher, "publisher on \"Command\" unmatched reader") &&
                                          !printed(*publisher, "participant \"link-subscriber\" lost") &&
                                          !printed(*subscriber, "unmatched writer");
    if (crossing.got.size() != count)
    {
        dump("subscriber", *subscriber);
        dump("publisher", *publisher);
    }
    return crossing;
}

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

}  // namespace moxel_test
