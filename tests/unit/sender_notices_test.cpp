// What a secure participant logs of messages whose source is not their
// writer's certificate CN: bounded in lines and in memory, however many
// sources a member makes up.
#include "security/SenderNotices.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace {

using Notices = moxel::detail::security::SenderNotices<int>;
using Notice = Notices::Notice;

long resident_bytes()
{
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

TEST(SenderNotices, LogEachOfAWritersFirstSourcesOnceThenSayTheRestAreCounted)
{
    Notices notices;
    EXPECT_EQ(notices.mismatch(1, "a"), Notice::this_source);
    EXPECT_EQ(notices.mismatch(1, "a"), Notice::none) << "a source is logged once";
    EXPECT_EQ(notices.mismatch(1, "b"), Notice::this_source);
    EXPECT_EQ(notices.mismatch(1, "c"), Notice::this_source);
    EXPECT_EQ(notices.mismatch(1, "d"), Notice::this_source);
    EXPECT_EQ(notices.mismatch(1, "e"), Notice::summary);
    EXPECT_EQ(notices.mismatch(1, "f"), Notice::none);
    EXPECT_EQ(notices.mismatch(1, "a"), Notice::none);
    EXPECT_EQ(notices.further(1), 2u);
    EXPECT_EQ(notices.mismatch(2, "e"), Notice::this_source) << "each writer has its own";
    notices.forget_if([](int writer) { return writer == 1; });
    EXPECT_EQ(notices.writers(), 1u);
    EXPECT_EQ(notices.mismatch(1, "a"), Notice::this_source) << "a writer met again starts afresh";
}

TEST(SenderNotices, TwoHundredThousandSourcesCostBoundedLinesAndMemory)
{
    Notices notices;
    const long before = resident_bytes();
    std::size_t lines = 0;
    for (int i = 0; i < 200000; ++i)
    {
        lines += notices.mismatch(7, "source-" + std::to_string(i) + std::string(32, 'x')) != Notice::none;
    }
    [[maybe_unused]] const long grown = resident_bytes() - before;
    EXPECT_EQ(lines, Notices::sources_logged_per_writer + 1);
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed memory in quarantine: no measure there.
    EXPECT_LT(grown, 1 << 20) << "resident memory grew " << grown << " bytes";
#endif
    EXPECT_EQ(notices.further(7), 200000u - Notices::sources_logged_per_writer);
}

}  // namespace
