// Fast DDS's log, routed to the clients' sinks: one line per entry for a
// sink that two participants of one client route to (while one takes over
// from the other), and the route kept until the last of them goes.
#include "common/LogSink.h"
#include "participant/FastddsLogRouter.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <fastdds/dds/log/Log.hpp>

namespace {

using moxel::detail::FastddsLogRouter;
using moxel::detail::LogSink;

struct Lines
{
    std::mutex mutex;
    std::vector<std::string> lines;

    std::size_t count_of(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::size_t count = 0;
        for (const auto& line : lines)
        {
            count += line.find(text) != std::string::npos ? 1 : 0;
        }
        return count;
    }
};

void warn_and_flush(const LogSink& sink, const std::string& text)
{
    EPROSIMA_LOG_WARNING(MOXEL_TEST, text);
    eprosima::fastdds::dds::Log::Flush();
    sink.flush();
}

TEST(FastddsLogRouter, ASinkOfTwoParticipantsGetsEachEntryOnceUntilBothAreGone)
{
    Lines seen;
    LogSink sink([&](const std::string& line) {
        std::lock_guard<std::mutex> lock(seen.mutex);
        seen.lines.push_back(line);
    });
    sink.open("first");
    FastddsLogRouter::add(&sink);
    FastddsLogRouter::add(&sink);
    warn_and_flush(sink, "entry while both route");
    EXPECT_EQ(seen.count_of("entry while both route"), 1u);

    FastddsLogRouter::remove(&sink);
    warn_and_flush(sink, "entry after the first went");
    EXPECT_EQ(seen.count_of("entry after the first went"), 1u);

    FastddsLogRouter::remove(&sink);
    warn_and_flush(sink, "entry after both went");
    EXPECT_EQ(seen.count_of("entry after both went"), 0u);
}

}  // namespace
