// The metrics without sockets: the text format's escapes, and the bus's
// figures, whose labels name only what the bridge knows to be bounded.
#include "BusMetrics.h"
#include "MetricsText.h"

#include <gtest/gtest.h>

using namespace moxel::bridge;

namespace {

TEST(MetricsText, LabelValuesAreEscapedAsTheFormatSays)
{
    const struct
    {
        std::string value;
        std::string written;
    } cases[] = {
        {"Command", "Command"},
        {"a\"b", "a\\\"b"},
        {"back\\slash", "back\\\\slash"},
        {"two\nlines", "two\\nlines"},
        {"tab\tstays", "tab\tstays"},
        {"Grüße", "Grüße"},
        {std::string("bad \xff byte"), "bad \xef\xbf\xbd byte"},
        {std::string("cut \xc3"), "cut \xef\xbf\xbd"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(MetricsText::escaped(c.value), c.written) << c.value;
    }
    MetricsText out;
    out.family("moxel_x_seconds", "histogram", "A help\\text\nof two lines.");
    out.histogram("moxel_x_seconds", {{"topic", "T"}}, {0.1, 1}, {2, 0, 1}, 1.5);
    EXPECT_EQ(out.text(), "# HELP moxel_x_seconds A help\\\\text\\nof two lines.\n"
                          "# TYPE moxel_x_seconds histogram\n"
                          "moxel_x_seconds_bucket{topic=\"T\",le=\"0.1\"} 2\n"
                          "moxel_x_seconds_bucket{topic=\"T\",le=\"1\"} 2\n"
                          "moxel_x_seconds_bucket{topic=\"T\",le=\"+Inf\"} 3\n"
                          "moxel_x_seconds_sum{topic=\"T\"} 1.5\n"
                          "moxel_x_seconds_count{topic=\"T\"} 3\n");
}

moxel::WireSample sample_from(uint8_t participant, int64_t latency_ns)
{
    moxel::WireSample sample;
    sample.writer.fill(participant);
    sample.wire.assign(40, 0);
    sample.source_time_ns = 1'000'000'000;
    sample.reception_time_ns = sample.source_time_ns + latency_ns;
    return sample;
}

moxel::BusMember member_of(uint8_t participant, const std::string& name)
{
    std::string prefix;
    for (int i = 0; i < 12; ++i)
    {
        char part[4];
        std::snprintf(part, sizeof part, i == 0 ? "%02x" : ".%02x", participant);
        prefix += part;
    }
    return {name, prefix};
}

TEST(BusMetrics, AWritersLatencyIsNamedOnlyWhileItsMemberIsPresent)
{
    BusMetrics metrics;
    BusMetrics::Topic* topic = metrics.topic("T");
    ASSERT_NE(topic, nullptr);
    BusMetrics::count(*topic, sample_from(0x11, 300'000));      // 0.3 ms
    BusMetrics::count(*topic, sample_from(0x11, 2'000'000));    // 2 ms
    BusMetrics::count(*topic, sample_from(0x22, -5'000'000));   // a writer's clock ahead: 0
    const auto text = [&] {
        MetricsText out;
        metrics.write(out);
        return out.text();
    };
    EXPECT_NE(text().find("moxel_messages_total{topic=\"T\"} 3\n"), std::string::npos);
    EXPECT_EQ(text().find("moxel_message_latency_seconds_count"), std::string::npos)
        << "a latency named before discovery named its member";

    moxel::BusSnapshot snapshot;
    snapshot.members = {member_of(0x11, "Writer_A"), member_of(0x22, "")};
    metrics.look(snapshot, {{"T", moxel::SubscriptionCounts{}}});
    const std::string both = text();
    EXPECT_NE(both.find("moxel_message_latency_seconds_bucket{topic=\"T\",member=\"Writer_A\",le=\"0.0005\"} 1\n"),
              std::string::npos)
        << both;
    EXPECT_NE(both.find("moxel_message_latency_seconds_count{topic=\"T\",member=\"Writer_A\"} 2\n"), std::string::npos);
    // A member with no name is named by its GUID prefix; its 0 is the first bucket's.
    EXPECT_NE(both.find("member=\"" + member_of(0x22, "").guid_prefix + "\",le=\"0.0001\"} 1\n"), std::string::npos)
        << both;
    EXPECT_NE(both.find("moxel_members 2\n"), std::string::npos);

    snapshot.members = {member_of(0x22, "")};
    metrics.look(snapshot, {{"T", moxel::SubscriptionCounts{}}});
    EXPECT_EQ(text().find("Writer_A"), std::string::npos) << "a member that left is still named";
}

TEST(BusMetrics, TopicsBeyondTheBoundHaveNoFiguresOfTheirOwn)
{
    BusMetrics metrics;
    for (std::size_t i = 0; i < BusMetrics::max_topics; ++i)
    {
        ASSERT_NE(metrics.topic("T" + std::to_string(i)), nullptr);
    }
    EXPECT_EQ(metrics.topic("T0"), metrics.topic("T0")) << "a topic's figures are not kept";
    EXPECT_EQ(metrics.topic("one too many"), nullptr);
    MetricsText out;
    metrics.write(out);
    EXPECT_NE(out.text().find("moxel_metrics_topics_left_out 1\n"), std::string::npos);
    EXPECT_EQ(out.text().find("one too many"), std::string::npos);
}

TEST(BusMetrics, GuidPrefixesAreReadOrRefused)
{
    std::array<uint8_t, 12> prefix{};
    EXPECT_TRUE(parse_guid_prefix("01.0f.ab.00.00.00.00.00.00.00.00.7", prefix));
    EXPECT_EQ(prefix[1], 0x0f);
    EXPECT_EQ(prefix[11], 0x07);
    for (const char* text : {"", "01.0f", "01.0f.ab.00.00.00.00.00.00.00.00.07.01", "01.0f.zz.00.00.00.00.00.00.00.00.07",
                             "01..ab.00.00.00.00.00.00.00.00.07"})
    {
        EXPECT_FALSE(parse_guid_prefix(text, prefix)) << text;
    }
}

}  // namespace
