// The bridge's rules without sockets: what a client may hold (ClientBudget),
// which pages may connect (OriginPolicy), and which warnings get a line
// (LogThrottle).
#include "ClientBudget.h"
#include "LogThrottle.h"
#include "OriginPolicy.h"

#include <gtest/gtest.h>

using namespace moxel::bridge;

namespace {

constexpr std::size_t mib = 1024 * 1024;

TEST(ClientBudget, BusMessagesTakeSevenEighthsAndRepliesTheRest)
{
    const ClientBudget budget(8 * mib, 16 * mib);
    const std::size_t cost = ClientBudget::message_cost;
    const struct
    {
        const char* what;
        Hold hold;
        std::size_t size;
        bool bus_message;
        bool reply;
    } cases[] = {
        {"an empty queue", {}, 1000, true, true},
        {"a message that fills the bus share", {6 * mib, 10, 0}, mib - 10 * cost - cost, true, true},
        {"one byte past the bus share", {6 * mib, 10, 0}, mib - 10 * cost - cost + 1, false, true},
        {"a reply that fills the budget", {8 * mib - 1000, 1, 0}, 1000 - 2 * cost, false, true},
        {"a reply one byte past it", {8 * mib - 1000, 1, 0}, 1000 - 2 * cost + 1, false, false},
        {"one message larger than the budget to a client holding nothing", {}, 12 * mib, true, false},
        {"the same while it sends a frame", {0, 1, 100}, 12 * mib, false, false},
        {"empty pongs, counted by their buffers", {0, 8 * mib / cost, 0}, 0, false, false},
        {"the frame a client is sending", {0, 1, 7 * mib}, 1000, false, true},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(budget.takes_bus_message(c.hold, c.size), c.bus_message) << c.what;
        EXPECT_EQ(budget.takes_reply(c.hold, c.size), c.reply) << c.what;
    }
}

// Several messages of the bus in one buffer: its cost counted once, each
// message judged with those taken before it.
TEST(ClientBudget, MessagesInOneBufferTakeTheShareTogether)
{
    const ClientBudget budget(8 * mib, 16 * mib);
    const std::size_t cost = ClientBudget::message_cost;
    const std::size_t share = 7 * mib;
    const struct
    {
        const char* what;
        Hold hold;
        std::vector<std::size_t> sizes;
        std::vector<bool> taken;
        bool all_within;
    } cases[] = {
        {"all of them fit", {mib, 2, 0}, {1000, 1000, 1000}, {true, true, true}, true},
        {"the buffer's cost counted once", {0, 1, 0}, {share / 2 - 2 * cost, share / 2}, {true, true}, true},
        {"the share filled by the first two", {0, 1, 0}, {share / 2, share / 2 - 2 * cost, 1}, {true, true, false},
         false},
        {"a large one left out, a small one after it taken", {6 * mib, 4, 0}, {mib, 1000}, {false, true}, false},
        {"a client holding nothing takes the first however large", {}, {12 * mib, 10}, {true, false}, false},
        {"but not while it sends a frame", {0, 1, 100}, {12 * mib, 10}, {false, true}, false},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(budget.takes_bus_messages(c.hold, c.sizes), c.taken) << c.what;
        std::size_t total = 0;
        for (const std::size_t size : c.sizes)
        {
            total += size;
        }
        EXPECT_EQ(budget.within_bus_share(c.hold, total), c.all_within) << c.what;
    }
}

TEST(ClientBudget, AFrameMayTakeWhatTheQueueLeaves)
{
    const ClientBudget budget(8 * mib, 4 * mib);
    const std::size_t cost = ClientBudget::message_cost;
    const struct
    {
        const char* what;
        Hold hold;
        std::size_t room;
    } cases[] = {
        {"nothing queued: up to the largest frame", {}, 4 * mib},
        {"a queue of 5 MiB", {5 * mib, 4, 0}, 3 * mib - 4 * cost},
        {"the frame being received is not counted against itself", {5 * mib, 4, 2 * mib}, 3 * mib - 4 * cost},
        {"a full queue: still a request's room", {8 * mib, 100, 0}, ClientBudget::min_frame_room},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(budget.frame_room(c.hold), c.room) << c.what;
    }
}

struct OriginCase
{
    const char* listen;
    std::string origin;
    std::string host;
    bool allowed;
};

TEST(OriginPolicy, TheBridgesOwnPageWhereverItIsReachedAndNoOtherSite)
{
    const OriginCase cases[] = {
        {"127.0.0.1", "", "evil.example:8765", true},  // not a browser
        {"127.0.0.1", "http://127.0.0.1:8765", "127.0.0.1:8765", true},
        {"127.0.0.1", "http://localhost:8765", "127.0.0.1:8765", true},
        {"127.0.0.1", "http://localhost:8765", "localhost:8765", true},
        {"127.0.0.1", "https://app.foxglove.dev", "127.0.0.1:8765", true},
        {"127.0.0.1", "http://app.foxglove.dev", "127.0.0.1:8765", false},
        {"127.0.0.1", "http://evil.example:8765", "evil.example:8765", false},  // rebinding
        {"127.0.0.1", "http://127.0.0.2:8765", "127.0.0.2:8765", false},
        {"127.0.0.1", "http://127.0.0.1:1", "127.0.0.1:8765", false},
        {"127.0.0.1", "null", "127.0.0.1:8765", false},
        {"0.0.0.0", "http://0.0.0.0:8765", "127.0.0.1:8765", false},
        {"0.0.0.0", "http://127.0.0.1:8765", "127.0.0.1:8765", true},
        {"0.0.0.0", "http://192.168.1.20:8765", "192.168.1.20:8765", true},
        {"0.0.0.0", "http://192.168.1.20:9000", "192.168.1.20:9000", true},  // a forwarded port
        {"0.0.0.0", "http://192.168.1.20:8765", "192.168.1.21:8765", false},
        {"0.0.0.0", "http://192.168.1.20", "192.168.1.20", true},
        {"0.0.0.0", "https://192.168.1.20", "192.168.1.20", true},  // behind a TLS proxy
        {"0.0.0.0", "ftp://192.168.1.20", "192.168.1.20", false},
        {"0.0.0.0", "http://localhost:8765", "localhost:8765", true},
        {"0.0.0.0", "http://vesk-box:8765", "vesk-box:8765", true},
        {"0.0.0.0", "http://VESK-BOX.local:8765", "vesk-box.local:8765", true},
        {"0.0.0.0", "http://evil.example:8765", "evil.example:8765", false},  // rebinding
        {"0.0.0.0", "http://[::1]:8765", "[::1]:8765", false},                // IPv4 only
        {"0.0.0.0", "http://:8765", ":8765", false},
        {"::", "http://[::1]:8765", "[::1]:8765", true},
        {"::", "http://10.0.0.1:8765", "10.0.0.1:8765", true},
        {"192.168.1.20", "http://localhost:8765", "localhost:8765", false},
        {"192.168.1.20", "http://vesk-box:8765", "vesk-box:8765", true},
        {"::1", "http://[::1]:8765", "127.0.0.1:8765", true},
    };
    for (const auto& c : cases)
    {
        const OriginPolicy policy(c.listen, 8765, {"https://app.foxglove.dev"}, "Vesk-Box");
        EXPECT_EQ(policy.allows(c.origin, c.host), c.allowed)
            << "listening on " << c.listen << ", Origin \"" << c.origin << "\", Host \"" << c.host << "\"";
    }
}

TEST(OriginPolicy, TheFixedOriginsNameNoWildcardAddress)
{
    EXPECT_EQ(OriginPolicy("0.0.0.0", 8765, {"https://a.example"}, "").fixed_origins(),
              (std::vector<std::string>{"https://a.example"}));
    EXPECT_EQ(OriginPolicy("::1", 8765, {}, "").fixed_origins(),
              (std::vector<std::string>{"http://[::1]:8765", "http://localhost:8765"}));
    EXPECT_EQ(OriginPolicy("10.0.0.1", 80, {}, "").fixed_origins(), (std::vector<std::string>{"http://10.0.0.1:80"}));
}

TEST(LogThrottle, EachKeyOnceAMinuteAndTenLinesAMinuteInAll)
{
    LogThrottle throttle;
    const LogThrottle::Clock::time_point start{std::chrono::hours(1)};
    const auto at = [&](int seconds) { return start + std::chrono::seconds(seconds); };
    uint64_t left_out = 99;
    EXPECT_TRUE(throttle.admit("a", at(0), left_out));
    EXPECT_EQ(left_out, 0u);
    EXPECT_FALSE(throttle.admit("a", at(1), left_out));
    EXPECT_FALSE(throttle.admit("a", at(59), left_out));
    EXPECT_TRUE(throttle.admit("b", at(2), left_out));
    EXPECT_EQ(left_out, 2u) << "the lines for a left out since the first";
    for (int i = 0; i < 8; ++i)
    {
        EXPECT_TRUE(throttle.admit("key " + std::to_string(i), at(3), left_out)) << i;
    }
    EXPECT_FALSE(throttle.admit("one more", at(4), left_out)) << "an eleventh line within the minute";
    EXPECT_TRUE(throttle.admit("a", at(61), left_out));
    EXPECT_EQ(left_out, 1u);
}

TEST(LogThrottle, ClientTextIsMadePrintable)
{
    EXPECT_EQ(printable("http://a.example"), "http://a.example");
    EXPECT_EQ(printable("a\nb\x1b[2Jc\x7f"), "a?b?[2Jc?");
    EXPECT_EQ(printable(std::string(300, 'x'), 10), "xxxxxxxxxx...");
}

}  // namespace
