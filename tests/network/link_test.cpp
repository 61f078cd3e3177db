// The bus over imperfect links between two hosts (namespaces the tests make
// and remove): loss and delay. Commands are numbered; the subscriber's list
// of numbers shows any loss, duplicate or reordering.
#include "LinkPeers.h"

#include <gtest/gtest.h>

using namespace moxel_test;

namespace {

constexpr uint32_t burst = 10000;

struct LossCase
{
    int percent;
    std::size_t size;
    uint32_t count;
};

void PrintTo(const LossCase& loss, std::ostream* out)
{
    *out << loss.percent << " % loss, " << loss.count << " of " << loss.size << " B";
}

class LossyLink : public ::testing::TestWithParam<LossCase>
{
};

TEST_P(LossyLink, CommandsCrossNoneLostDuplicatedOrReordered)
{
    const LossCase& loss = GetParam();
    LinkHosts hosts(LinkHosts::Link::veth);
    if (const std::string reason = skip_reason(hosts); !reason.empty())
    {
        GTEST_SKIP() << reason;
    }
    const Crossing clean = cross(hosts, loss.count, 0ms, false, loss.size);
    ASSERT_NO_FATAL_FAILURE(expect_all_in_order(clean, loss.count));

    ASSERT_TRUE(hosts.drop_incoming("numgen random mod 100 < " + std::to_string(loss.percent)));
    Crossing lossy = cross(hosts, loss.count, 0ms, false, loss.size);
    if (lossy.writer_dropped_live_reader)
    {
        note("Fast DDS unmatched the live subscriber mid-transfer (its reader taken for removed); crossing again");
        lossy = cross(hosts, loss.count, 0ms, false, loss.size);
    }
    expect_all_in_order(lossy, loss.count);
    note(std::to_string(loss.count) + " commands of " + std::to_string(loss.size) + " bytes over a link with " +
         std::to_string(loss.percent) + " % loss each way: " + std::to_string(lossy.publisher_ms) +
         " ms; clean link in the same run: " + std::to_string(clean.publisher_ms) + " ms");
}

// 64 KiB messages cross a lossy link only in fragments below a packet: the
// profile's UDP message size.
INSTANTIATE_TEST_SUITE_P(Percent, LossyLink,
                         ::testing::Values(LossCase{5, 4, burst}, LossCase{20, 4, burst}, LossCase{5, 65536, 200}),
                         [](const auto& info) {
                             return std::to_string(info.param.percent) + "PercentLoss" +
                                    std::to_string(info.param.size) + "Bytes";
                         });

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
