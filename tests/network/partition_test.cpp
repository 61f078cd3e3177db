// The link between two hosts cut and healed while commands flow, 20 a second:
// for less than the lease (5 s) and for more (30 s; the profile's lease is
// 25 s). The writer keeps what an unreachable but matched reader has not
// acknowledged: 20 a second for a 25 s lease is 500, inside its history of
// 1,000, so publish never has to wait.
#include "LinkPeers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

using namespace moxel_test;

namespace {

constexpr auto interval = 50ms;
constexpr auto before_cut = 2s;
constexpr auto after_heal = 5s;

struct PartitionCase
{
    const char* name;
    std::chrono::seconds length;
    bool longer_than_lease;
};

void PrintTo(const PartitionCase& partition, std::ostream* out)
{
    *out << partition.name;
}

class Partition : public ::testing::TestWithParam<PartitionCase>
{
};

// Index in `lines` of the first line from `from` on that contains `text`, or lines.size().
std::size_t find_line(const std::vector<std::string>& lines, const std::string& text, std::size_t from = 0)
{
    for (std::size_t i = from; i < lines.size(); ++i)
    {
        if (lines[i].find(text) != std::string::npos)
        {
            return i;
        }
    }
    return lines.size();
}

// The peer logged `name` as lost and, after that, as discovered again.
void expect_lost_then_found(const ChildProcess& peer, const std::string& name)
{
    const auto& lines = peer.lines();
    const std::size_t lost = find_line(lines, "participant \"" + name + "\" lost (lease expired)");
    ASSERT_LT(lost, lines.size()) << "\"" << name << "\" was never logged as lost";
    EXPECT_LT(find_line(lines, "participant \"" + name + "\" discovered", lost + 1), lines.size())
        << "\"" << name << "\" was not logged as found again after it was lost";
}

TEST_P(Partition, CommandsAfterTheHealArriveInOrderAndPublishNeverFails)
{
    const PartitionCase& partition = GetParam();
    LinkHosts hosts(LinkHosts::Link::veth);
    if (const std::string reason = skip_reason(hosts); !reason.empty())
    {
        GTEST_SKIP() << reason;
    }
    const auto total = before_cut + partition.length + after_heal;
    const uint32_t count = static_cast<uint32_t>(total / interval);
    const uint32_t last = count - 1;

    auto subscriber = start_peer(hosts.b(), {"subscribe", std::to_string(last)});
    ASSERT_TRUE(subscriber->wait_for_line_containing("ready", 10s));
    auto publisher = start_peer(hosts.a(), {"publish", std::to_string(count), std::to_string(interval.count()), "4"});
    Crossing crossing;
    Background publisher_output([&] { read_publisher_end(*publisher, crossing); });

    Crossing got;
    read_numbers(*subscriber, static_cast<uint32_t>(before_cut / interval), 15s, got);
    ASSERT_FALSE(got.got.empty()) << "nothing crossed before the cut";
    ASSERT_TRUE(hosts.drop_incoming(""));
    const std::size_t got_before_cut = got.got.size();
    // What was on its way at the cut may still land; nothing else can.
    read_numbers(*subscriber, last, partition.length, got, std::chrono::steady_clock::now() + partition.length);
    ASSERT_TRUE(hosts.stop_dropping());
    const auto healed = std::chrono::steady_clock::now();
    read_numbers(*subscriber, last, 30s, got);
    publisher_output.finish();

    const auto& numbers = got.got;
    ASSERT_FALSE(numbers.empty());
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()) &&
                std::adjacent_find(numbers.begin(), numbers.end()) == numbers.end())
        << "commands duplicated or out of order";
    EXPECT_EQ(numbers.back(), last) << "the last command did not arrive";
    EXPECT_TRUE(crossing.publish_failures.empty()) << crossing.publish_failures.front();
    EXPECT_GE(crossing.publisher_ms, 0) << "the publisher did not see every command acknowledged";

    // The last command the publisher had sent when the link healed.
    uint32_t sent_at_heal = 0;
    for (const auto& [when, number] : crossing.sent)
    {
        if (when <= healed)
        {
            sent_at_heal = number;
        }
    }
    if (!partition.longer_than_lease)
    {
        EXPECT_EQ(numbers.size(), count) << "commands published during the partition were lost";
        note(std::string(partition.name) + ": all " + std::to_string(count) + " commands arrived, " +
             std::to_string(numbers.size() - got_before_cut) + " of them after the cut");
        return;
    }
    expect_lost_then_found(*publisher, "link-subscriber");
    expect_lost_then_found(*subscriber, "link-publisher");
    // After the lease the subscriber is a late joiner: it gets the commands
    // from about a second before it found the publisher again on, all of
    // them; nothing older.
    std::size_t gap = 1;
    while (gap < numbers.size() && numbers[gap] == numbers[gap - 1] + 1)
    {
        ++gap;
    }
    ASSERT_LT(gap, numbers.size()) << "no command was missing after a partition longer than the lease";
    const uint32_t first_after = numbers[gap];
    EXPECT_EQ(numbers.size() - gap, count - first_after) << "commands after the heal were lost";
    const uint32_t window = static_cast<uint32_t>(1500ms / interval);
    EXPECT_GE(first_after + window, sent_at_heal)
        << "command " << first_after << " was published more than the late-joiner window before the heal";
    note(std::string(partition.name) + ": commands " + std::to_string(numbers[gap - 1] + 1) + " to " +
         std::to_string(first_after - 1) + " not delivered; " + std::to_string(sent_at_heal) +
         " had been sent at the heal; delivered again from " + std::to_string(first_after) + " (" +
         std::to_string((static_cast<long>(first_after) - static_cast<long>(sent_at_heal)) * interval.count()) +
         " ms after the heal) to " + std::to_string(last) + ", in order");
}

INSTANTIATE_TEST_SUITE_P(Length, Partition,
                         ::testing::Values(PartitionCase{"5 s partition", 5s, false},
                                           PartitionCase{"30 s partition", 30s, true}),
                         [](const auto& info) {
                             return std::to_string(info.param.length.count()) + "Seconds";
                         });

}  // namespace
