// Which of two revocation lists of one identity CA is the older: the rule by
// which a member refuses a list older than the newest it took.
#include "security/RevocationCheck.h"

#include <gtest/gtest.h>

namespace {

using moxel::detail::security::ListAge;
using moxel::detail::security::older_than;

struct AgeCase
{
    const char* name;
    ListAge list, seen;
    bool older;
};

void PrintTo(const AgeCase& c, std::ostream* out)
{
    *out << c.name;
}

class ListAgeCase : public ::testing::TestWithParam<AgeCase>
{
};

TEST_P(ListAgeCase, JudgesTheList)
{
    const AgeCase& c = GetParam();
    EXPECT_EQ(older_than(c.list, c.seen), c.older);
}

constexpr std::time_t day = 24 * 3600;
constexpr std::time_t t0 = 1800000000;

INSTANTIATE_TEST_SUITE_P(
    Lists, ListAgeCase,
    ::testing::Values(
        AgeCase{"lower_number", {1, t0}, {2, t0 + day}, true},
        AgeCase{"the_same_list", {2, t0}, {2, t0}, false},
        AgeCase{"higher_number", {3, t0 + 2 * day}, {2, t0}, false},
        // The number decides: a host whose clock was behind when it signed does not undo a revocation.
        AgeCase{"lower_number_dated_later", {1, t0 + day}, {2, t0}, true},
        AgeCase{"higher_number_dated_earlier", {3, t0}, {2, t0 + day}, false},
        // Numbers above what a long holds.
        AgeCase{"lower_of_two_large_numbers", {UINT64_MAX - 1, t0}, {UINT64_MAX, t0}, true},
        // Same number, signed again: the earlier signing is the older list.
        AgeCase{"same_number_dated_earlier", {2, t0}, {2, t0 + 60}, true},
        // Lists without a number (made by another tool): thisUpdate alone.
        AgeCase{"unnumbered_dated_earlier", {std::nullopt, t0}, {std::nullopt, t0 + 1}, true},
        AgeCase{"unnumbered_dated_later", {std::nullopt, t0 + 1}, {std::nullopt, t0}, false},
        AgeCase{"unnumbered_against_a_numbered_one_dated_later", {std::nullopt, t0}, {5, t0 + day}, true},
        AgeCase{"numbered_against_an_unnumbered_one_dated_earlier", {1, t0 + day}, {std::nullopt, t0}, false}),
    [](const ::testing::TestParamInfo<AgeCase>& info) { return std::string(info.param.name); });

}  // namespace
