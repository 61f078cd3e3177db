// The latency mode (moxel::Delivery::receive_thread): callbacks on the thread
// that took the message, with the ledger's guarantees kept (each message once,
// each writer's in order, one callback at a time, nothing left uncounted), what
// may not run there refused with moxel::ForbiddenInCallback, and a publish
// inside a callback that never waits for room while one outside it does.
#include "BusPeer.h"
#include "BusTest.h"
#include "Moxel.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

using namespace moxel_test;

namespace {

std::unique_ptr<Moxel> latency_client(uint32_t domain, const std::string& name, uint16_t publish_wait_ms = 3000)
{
    return std::make_unique<Moxel>(domain, Moxel::ClientSettings{publish_wait_ms, moxel::Delivery::receive_thread},
                                   name, quiet);
}

std::string this_thread_name()
{
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

/// Sends `count` messages on `topic` from a `moxel send` process of its own
/// (whose messages come on a receive thread); its exit code.
int send_from_another_process(uint32_t domain, const std::string& topic, unsigned count)
{
    return run_send(domain, {topic, "--dest", "anyone", "--data", "55AA", "--count", std::to_string(count),
                             "--settle", "0"});
}

TEST(LatencyMode, EachMessageOnceInItsWritersOrderOneCallbackAtATimeMostlyOnAReceiveThread)
{
    const uint32_t domain = test_domain();
    constexpr unsigned count = 3000;
    std::mutex mutex;
    std::vector<uint64_t> sequences;
    std::set<std::string> threads;
    unsigned on_delivery_thread = 0;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    auto client = latency_client(domain, "latency-reader");
    client->create_wire_sub(
        "Command",
        [&](moxel::WireSample& sample) {
            if (inside.fetch_add(1) != 0)
            {
                overlapped = true;
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                sequences.push_back(sample.writer_sequence);
                const std::string thread = this_thread_name();
                threads.insert(thread);
                on_delivery_thread += thread == "mx-deliver" ? 1 : 0;
            }
            inside.fetch_sub(1);
        },
        "", {});
    ASSERT_EQ(send_from_another_process(domain, "Command", count), 0);
    ASSERT_TRUE(wait_until([&] { return client->subscription_counts("Command").delivered >= count; }, 20s))
        << "delivered " << client->subscription_counts("Command").delivered << " of " << count;

    const auto counts = client->subscription_counts("Command");
    EXPECT_EQ(counts.taken, count);
    EXPECT_EQ(counts.delivered, count);
    EXPECT_EQ(counts.dropped(), 0u);
    EXPECT_EQ(counts.pending, 0u);
    EXPECT_FALSE(overlapped) << "two callbacks of one subscription ran at once";
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(sequences.size(), count);
    for (std::size_t i = 1; i < sequences.size(); ++i)
    {
        ASSERT_LT(sequences[i - 1], sequences[i]) << "message " << i << " came out of its writer's order";
    }
    // The delivery thread takes over only when two threads meet at the
    // readers; the receive thread delivers the rest.
    EXPECT_LT(on_delivery_thread, count / 2) << "most messages came through the delivery thread";
}

/// What runs inside a latency-mode callback, and whether it is refused.
struct InsideCase
{
    const char* name;
    std::function<void(Moxel& client, uint32_t domain)> action;
    bool refused;
};

void PrintTo(const InsideCase& c, std::ostream* out)
{
    *out << c.name;
}

const std::vector<InsideCase>& inside_cases()
{
    static const std::vector<InsideCase> cases = {
        {"WaitForSubscribers", [](Moxel& c, uint32_t) { c.wait_for_subscribers("Reply", 1, 1s); }, true},
        {"WaitForSettledSubscribers", [](Moxel& c, uint32_t) { c.wait_for_settled_subscribers("Reply", 1, 1s, 2s); },
         true},
        {"WaitForAcknowledgments", [](Moxel& c, uint32_t) { c.wait_for_acknowledgments("Reply", 1s); }, true},
        {"CreatePub", [](Moxel& c, uint32_t) { c.create_pub("Other"); }, true},
        {"CreateSub", [](Moxel& c, uint32_t) { c.create_sub("Other", [](auto&&...) {}, "", {}); }, true},
        {"CreateWireSub", [](Moxel& c, uint32_t) { c.create_wire_sub("Other", [](moxel::WireSample&) {}, "", {}); },
         true},
        {"ConstructAClient", [](Moxel&, uint32_t domain) { make_client(domain, "inside"); }, true},
        {"Publish",
         [](Moxel& c, uint32_t) {
             uint8_t byte = 7;
             c.publish("Reply", "inside", "anyone", "reply", &byte, 1, "", "");
         },
         false},
        {"MatchedSubscribers", [](Moxel& c, uint32_t) { c.matched_subscribers("Reply"); }, false},
    };
    return cases;
}

/// Where the message that starts the callback comes from: another process
/// (a receive thread delivers it) or a client of this process (the
/// subscription's delivery thread does, under the same rules).
enum class From
{
    another_process,
    this_process,
};

class InsideALatencyCallback : public ::testing::TestWithParam<std::tuple<InsideCase, From>>
{
};

TEST_P(InsideALatencyCallback, WhatWouldWaitOrMakeIsRefusedAndTheRestRuns)
{
    const auto& [c, from] = GetParam();
    const uint32_t domain = test_domain();
    std::atomic<bool> ran{false};
    std::atomic<bool> refused{false};
    std::string error;
    std::mutex mutex;
    auto reply = start_echo(domain, "Reply");
    auto client = latency_client(domain, "latency-inside");
    client->create_pub("Reply");
    Moxel* self = client.get();
    client->create_sub(
        "Command",
        [&](auto&&...) {
            if (ran.exchange(true))
            {
                return;
            }
            try
            {
                c.action(*self, domain);
            }
            catch (const moxel::ForbiddenInCallback& forbidden)
            {
                refused = true;
                std::lock_guard<std::mutex> lock(mutex);
                error = forbidden.what();
            }
        },
        "", {});
    ASSERT_TRUE(client->wait_for_subscribers("Reply", 1, 10s));
    std::unique_ptr<Moxel> peer;
    if (from == From::another_process)
    {
        ASSERT_EQ(send_from_another_process(domain, "Command", 1), 0);
    }
    else
    {
        peer = make_client(domain, "latency-peer");
        peer->create_pub("Command");
        ASSERT_TRUE(peer->wait_for_subscribers("Command", 1, 10s));
        uint8_t byte = 1;
        peer->publish("Command", "peer", "anyone", "command", &byte, 1, "", "");
    }
    ASSERT_TRUE(wait_until([&] { return client->subscription_counts("Command").delivered == 1; }, 10s));
    EXPECT_TRUE(ran);
    EXPECT_EQ(refused.load(), c.refused);
    if (c.refused)
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_NE(error.find("latency-mode client"), std::string::npos) << error;
    }
    if (std::string(c.name) == "Publish")
    {
        EXPECT_TRUE(next_json_line(*reply, 10s)) << "the reply published inside the callback did not arrive";
    }
    // Outside the callback the same calls run as ever.
    EXPECT_TRUE(client->wait_for_acknowledgments("Reply", 10s));
}

INSTANTIATE_TEST_SUITE_P(Calls, InsideALatencyCallback,
                         ::testing::Combine(::testing::ValuesIn(inside_cases()),
                                            ::testing::Values(From::another_process, From::this_process)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == From::another_process ? "_FromAnotherProcess"
                                                                                      : "_FromThisProcess");
                         });

// A subscriber that does not acknowledge (a stopped process) fills the
// writer's history: a publish outside a callback waits the client's setting
// for room, and goes on once the subscriber takes again; one inside a
// latency-mode callback throws at once, since the acknowledgments that would
// make room come on its own thread.
TEST(LatencyMode, PublishInsideACallbackNeverWaitsForRoomAndOutsideItWaitsAsSet)
{
    const uint32_t domain = test_domain();
    constexpr uint16_t publish_wait_ms = 1500;
    auto stalled = start_echo(domain, "Reply");
    auto client = latency_client(domain, "latency-writer", publish_wait_ms);
    client->create_pub("Reply");
    ASSERT_TRUE(client->wait_for_subscribers("Reply", 1, 10s));
    uint8_t byte = 3;
    client->publish("Reply", "writer", "anyone", "reply", &byte, 1, "", "");
    ASSERT_TRUE(client->wait_for_acknowledgments("Reply", 10s));
    stalled->send_signal(SIGSTOP);
    // The history holds 1000: as many as a stalled subscriber lets through.
    unsigned published = 1;
    std::optional<std::chrono::milliseconds> waited;
    for (; published < 2000 && !waited; ++published)
    {
        const auto started = std::chrono::steady_clock::now();
        try
        {
            client->publish("Reply", "writer", "anyone", "reply", &byte, 1, "", "");
        }
        catch (const moxel::PublishTimeout&)
        {
            waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        }
    }
    ASSERT_TRUE(waited) << "the history never filled";
    EXPECT_GE(waited->count(), publish_wait_ms - 100) << "the publish outside a callback did not wait as set";

    std::atomic<bool> callback_done{false};
    std::string thrown;
    std::chrono::milliseconds inside_wait{0};
    client->create_sub(
        "Command",
        [&](auto&&...) {
            const auto started = std::chrono::steady_clock::now();
            try
            {
                uint8_t inner = 4;
                client->publish("Reply", "writer", "anyone", "reply", &inner, 1, "", "");
            }
            catch (const moxel::PublishTimeout& timeout)
            {
                thrown = timeout.what();
            }
            inside_wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            callback_done = true;
        },
        "", {});
    ASSERT_EQ(send_from_another_process(domain, "Command", 1), 0);
    ASSERT_TRUE(wait_until([&] { return callback_done.load(); }, 10s));
    EXPECT_NE(thrown.find("does not wait there"), std::string::npos) << thrown;
    EXPECT_LT(inside_wait.count(), publish_wait_ms / 2) << "the publish inside the callback waited";

    // The subscriber takes again (its output read, or it stalls on it): a
    // publish that waits for room gets it.
    stalled->send_signal(SIGCONT);
    Background reader([&] {
        while (next_json_line(*stalled, 3s))
        {
        }
    });
    EXPECT_NO_THROW(client->publish("Reply", "writer", "anyone", "reply", &byte, 1, "", ""));
    EXPECT_EQ(reader.finish(), "");
}

// Run by the test below in a process of its own, which it ends.
TEST(LatencyModeAbort, DISABLED_DestroysAClientInsideACallback)
{
    const uint32_t domain = test_domain();
    auto client = latency_client(domain, "latency-doomed");
    std::unique_ptr<Moxel> other = make_client(domain, "latency-other");
    client->create_sub("Command", [&](auto&&...) { other.reset(); }, "", {});
    send_from_another_process(domain, "Command", 1);
    std::this_thread::sleep_for(10s);
}

TEST(LatencyMode, DestroyingAClientInsideACallbackStopsTheProcessSayingWhy)
{
    const ToolRun run = run_program({std::filesystem::read_symlink("/proc/self/exe").string(),
                                     "--gtest_filter=LatencyModeAbort.*", "--gtest_also_run_disabled_tests"});
    EXPECT_EQ(run.exit_code, 128 + SIGABRT);
    EXPECT_TRUE(run.printed("a client was destroyed from inside a latency-mode callback")) << run.lines.size();
}

}  // namespace
