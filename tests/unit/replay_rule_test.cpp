// Which retained messages a new subscription takes for stale replays.
#include "pubsub/ReplayRule.h"

#include <gtest/gtest.h>

namespace {

using moxel::detail::ReplayRule;
using namespace std::chrono_literals;

struct ReplayCase
{
    const char* name;
    // Relative to the subscription's start, on this host's clock, except
    // `published`, which is the writer's stamp.
    std::chrono::milliseconds first_arrival, arrived, published;
    bool stale;
};

void PrintTo(const ReplayCase& c, std::ostream* out)
{
    *out << c.name;
}

class ReplayRuleCase : public ::testing::TestWithParam<ReplayCase>
{
};

TEST_P(ReplayRuleCase, JudgesTheMessage)
{
    const ReplayCase& c = GetParam();
    const auto start = std::chrono::system_clock::time_point{} + 1000h;
    const ReplayRule rule(start, 1000ms);
    EXPECT_EQ(rule.stale(start + c.first_arrival, start + c.arrived, start + c.published), c.stale);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, ReplayRuleCase,
    ::testing::Values(
        ReplayCase{"retained_long_before_the_subscription", 5ms, 5ms, -5000ms, true},
        ReplayCase{"retained_within_the_window", 5ms, 5ms, -900ms, false},
        ReplayCase{"first_arrival_itself_is_judged", 0ms, 0ms, -1001ms, true},
        ReplayCase{"published_after_the_start", 5ms, 6ms, 3ms, false},
        // A slow host: the writer's retained burst came 2 s after the match.
        ReplayCase{"retained_burst_arriving_late", 2000ms, 2010ms, -3000ms, true},
        // A late match on a lossy link: sent to this reader before it matched the writer.
        ReplayCase{"sent_before_a_late_match", 3000ms, 3000ms, 500ms, false},
        // The writer's clock 10 s ahead: nothing looks old.
        ReplayCase{"writer_clock_ahead", 5ms, 5ms, 10005ms, false},
        // The writer's clock 10 s behind: what comes in its first second is
        // taken for old, what comes after is new whatever its stamp.
        ReplayCase{"writer_clock_behind_first_second", 5ms, 900ms, -9100ms, true},
        ReplayCase{"writer_clock_behind_after_the_first_second", 5ms, 1006ms, -8994ms, false},
        ReplayCase{"old_stamp_long_after_the_first_arrival", 0ms, 60000ms, -5000ms, false}),
    [](const ::testing::TestParamInfo<ReplayCase>& info) { return std::string(info.param.name); });

}  // namespace
