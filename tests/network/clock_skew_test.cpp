// One host's clock 10 s ahead of the other's (libfaketime in that host's
// processes; the machine's clock is never touched). A subscription judges
// staleness by the writer's source time stamp against its own clock, and only
// for what arrives within the late-joiner window after it matched the writer:
// a writer whose clock is ahead has nothing dropped; one whose clock is
// behind by more than the window loses what arrives in that first window,
// and nothing after.
#include "LinkPeers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

using namespace moxel_test;

namespace {

const std::string faketime_library = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
// Only the wall clock: Fast DDS's timers run on the monotonic clock. In the
// sanitizer build, AddressSanitizer's runtime would refuse a library
// preloaded before it.
const std::vector<std::string> ten_seconds_ahead{"LD_PRELOAD=" + faketime_library, "FAKETIME=+10s",
                                                 "FAKETIME_DONT_FAKE_MONOTONIC=1",
                                                 "ASAN_OPTIONS=verify_asan_link_order=0"};
constexpr uint32_t count = 100;
constexpr auto interval = 20ms;

struct SkewCase
{
    const char* name;
    bool publisher_ahead;
};

void PrintTo(const SkewCase& skew, std::ostream* out)
{
    *out << skew.name;
}

class ClockSkew : public ::testing::TestWithParam<SkewCase>
{
};

TEST_P(ClockSkew, CommandsAfterTheFirstSecondAllArriveInOrder)
{
    const SkewCase& skew = GetParam();
    LinkHosts hosts(LinkHosts::Link::veth);
    if (const std::string reason = skip_reason(hosts); !reason.empty())
    {
        GTEST_SKIP() << reason;
    }
    if (access(faketime_library.c_str(), R_OK) != 0)
    {
        GTEST_SKIP() << faketime_library << " is missing (Debian's libfaketime); the clock-skew test is skipped";
    }
    const std::vector<std::string> no_change;
    auto subscriber = start_peer(hosts.b(), {"subscribe", std::to_string(count - 1)},
                                 skew.publisher_ahead ? no_change : ten_seconds_ahead);
    ASSERT_TRUE(subscriber->wait_for_line_containing("ready", 10s));
    auto publisher = start_peer(hosts.a(), {"publish", std::to_string(count), std::to_string(interval.count()), "4"},
                                skew.publisher_ahead ? ten_seconds_ahead : no_change);
    Crossing crossing;
    Background publisher_output([&] { read_publisher_end(*publisher, crossing); });
    Crossing got;
    read_numbers(*subscriber, count - 1, 10s, got);
    publisher_output.finish();

    const auto& numbers = got.got;
    ASSERT_FALSE(numbers.empty()) << "no command arrived";
    EXPECT_EQ(numbers.back(), count - 1) << "the last command did not arrive";
    // A contiguous run up to the last: nothing lost after the first, no
    // duplicate, no reordering.
    EXPECT_EQ(numbers.size(), count - numbers.front());
    for (std::size_t i = 1; i < numbers.size(); ++i)
    {
        ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << "command " << numbers[i - 1] + 1 << " lost or out of order";
    }
    EXPECT_TRUE(crossing.publish_failures.empty()) << crossing.publish_failures.front();
    if (skew.publisher_ahead)
    {
        EXPECT_EQ(numbers.front(), 0u) << "commands from a writer whose clock is ahead were dropped";
    }
    else
    {
        // Published every 20 ms from the match on: what came in the first
        // second (and a little for scheduling), no more, was dropped.
        EXPECT_LE(numbers.front(), 60u) << "commands were dropped after the first second";
    }
    note(std::string(skew.name) + ": commands " + std::to_string(numbers.front()) + " to " +
         std::to_string(count - 1) + " of 0 to " + std::to_string(count - 1) + " (one per " +
         std::to_string(interval.count()) + " ms) arrived");
}

INSTANTIATE_TEST_SUITE_P(Host, ClockSkew,
                         ::testing::Values(SkewCase{"publisher's clock 10 s ahead", true},
                                           SkewCase{"subscriber's clock 10 s ahead", false}),
                         [](const auto& info) {
                             return info.param.publisher_ahead ? "PublisherAhead" : "SubscriberAhead";
                         });

}  // namespace
