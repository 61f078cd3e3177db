// moxel bridge against clients that try to make it hold more than its bounds
// allow (tests/bridge/node/bridge_attack.mjs), beside a flow of 200 messages
// a second: while an attack lasts and after the attacker left, a new client
// is served (serverInfo, then a message of the flow); the attacker is closed
// with the code of the bound it broke and counted; the bridge's resident
// memory stays within --max-queue per attacking client and a constant, and
// goes back down once the attacker left.
#include "BridgePeers.h"
#include "BusTest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <iostream>
#include <thread>

using namespace moxel_test;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t mib = 1024 * 1024;
constexpr uint64_t max_queue = 16 * mib;  // the default
// What the bridge may hold beyond its clients' budgets (docs/bridge.md,
// "Bounds"): messages on their way to the server's thread and to the bus,
// the reading of one request, and the allocator's slack.
constexpr uint64_t bridge_constant = 64 * mib;

// 200 messages a second on "Flow" for as long as it lives.
class Flow
{
public:
    explicit Flow(uint32_t domain) : writer_(make_client(domain, "Flow_Writer"))
    {
        writer_->create_pub("Flow");
        thread_ = std::thread([this] {
            const std::vector<uint8_t> payload(100, 0x42);
            for (Clock::time_point next = Clock::now(); !stop_; next += std::chrono::milliseconds(5))
            {
                std::this_thread::sleep_until(next);  // the flow's period
                writer_->publish("Flow", "Flow_Writer", "Nobody", "telemetry", const_cast<uint8_t*>(payload.data()),
                                 payload.size(), "", "");
            }
        });
    }
    ~Flow()
    {
        stop_ = true;
        thread_.join();
    }

    Moxel& writer() { return *writer_; }

private:
    std::unique_ptr<Moxel> writer_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A new client's time to serverInfo and to its first message of Flow.
json probe(const RunningBridge& bridge)
{
    return run_bridge_client({bridge.url(), "--probe", "Flow", "--timeout", "5000"}, 20s);
}

bool served(const json& probed)
{
    return probed["serverInfoMs"].is_number() && probed["messageMs"].is_number();
}

std::string figures(const json& probed)
{
    return probed["serverInfoMs"].dump() + " / " + probed["messageMs"].dump() + " ms";
}

struct Attack
{
    const char* name;
    std::vector<std::string> args;  // bridge_attack.mjs's attack and options
    std::size_t clients;            // connections it makes
    std::size_t closed;             // of those, how many the bridge closes for a bound
    int close_code;                 // what it closes them with
};

std::string bytes(uint64_t count)
{
    return std::to_string(count);
}

void PrintTo(const Attack& attack, std::ostream* out)
{
    *out << attack.name;
}

const Attack attacks[] = {
    {"MillionSubscriptionIdsInFourFrames",
     {"subscriptions", "--ids", "1000000", "--per-frame", "250000"}, 1, 1, 1009},
    {"MillionSubscriptionIdsInSmallFrames",
     {"subscriptions", "--ids", "1000000", "--per-frame", "20000"}, 1, 1, 1008},
    {"MillionClientChannelsOnATopicNotAllowed",
     {"channels", "--count", "1000000", "--per-frame", "10000"}, 1, 1, 1008},
    {"PingsWhoseAnswersAreNeverRead", {"pings", "--seconds", "6"}, 1, 1, 1008},
    {"ThirtyUnfinishedFramesLargerThanTheBudget",
     {"unfinished", "--clients", "30", "--claim", bytes(29 * mib), "--send", bytes(28 * mib)}, 30, 30, 1009},
    {"ThirtyUnfinishedFramesWithinTheBudget",
     {"unfinished", "--clients", "30", "--claim", bytes(max_queue - mib), "--send", bytes(max_queue - 2 * mib)},
     30, 0, 0},
};

class BridgeBounds : public testing::TestWithParam<Attack>
{
};

TEST_P(BridgeBounds, AnAttackerIsClosedAndTheOthersAreServed)
{
    const Attack& attack = GetParam();
    const uint32_t domain = test_domain();
    auto bridge = start_bridge(domain, {"--max-queue", std::to_string(max_queue), "--allow-publish", "Command"});
    const int pid = bridge.process->pid();
    Flow flow(domain);
    ASSERT_TRUE(flow.writer().wait_for_subscribers("Flow", 1, 20s)) << "the bridge did not subscribe to Flow";
    const json before = probe(bridge);
    ASSERT_TRUE(served(before)) << "the bridge served no client before the attack: " << before.dump();
    const uint64_t rest_kb = process_status(pid, "VmRSS");
    reset_peak_rss(pid);

    json during, after_bound, after_left;
    {
        BridgeAttack attacker(bridge.url(), attack.args);
        ASSERT_TRUE(attacker.wait_for_events("attacking", attack.clients, 20s)) << "the attack did not begin";
        during = probe(bridge);
        // An attacker that is still writing when the bridge closes it may
        // see no close frame (its unread bytes make the bridge's end reset
        // the connection): the bridge's own line names the code.
        if (attack.closed > 0)
        {
            const std::string closed = "(" + std::to_string(attack.close_code) + "): ";
            EXPECT_TRUE(bridge.process->wait_for_line_containing(closed, 20s))
                << "the bridge said of no client that it closed it with " << attack.close_code;
        }
        else
        {
            EXPECT_TRUE(attacker.wait_for_events("sent", attack.clients, 20s)) << "the attack was not sent";
        }
        after_bound = probe(bridge);
    }
    const uint64_t peak_kb = process_status(pid, "VmHWM");
    after_left = probe(bridge);

    // What the attacker made the bridge hold goes back once it left.
    uint64_t left_kb = process_status(pid, "VmRSS");
    for (const Clock::time_point deadline = Clock::now() + 10s;
         left_kb > rest_kb + bridge_constant / 1024 && Clock::now() < deadline; left_kb = process_status(pid, "VmRSS"))
    {
        std::this_thread::sleep_for(100ms);  // the polling period
    }

    std::cout << "[ figures  ] " << attack.name << ": RSS at rest " << rest_kb / 1024 << " MiB, peak "
              << peak_kb / 1024 << " MiB, after " << left_kb / 1024
              << " MiB; a new client's serverInfo / first message: before " << figures(before) << ", during "
              << figures(during) << ", once it met its bound " << figures(after_bound)
              << ", after the attacker left " << figures(after_left) << std::endl;

    EXPECT_TRUE(served(during)) << "no client was served during the attack: " << during.dump();
    EXPECT_TRUE(served(after_bound)) << "no client was served once the attack met its bound: " << after_bound.dump();
    EXPECT_TRUE(served(after_left)) << "no client was served after the attacker left: " << after_left.dump();
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed memory in quarantine: no measure there.
    EXPECT_LT(peak_kb, rest_kb + (attack.clients * max_queue + bridge_constant) / 1024)
        << "the bridge's RSS grew from " << rest_kb << " kB to " << peak_kb << " kB";
    EXPECT_LT(left_kb, rest_kb + bridge_constant / 1024) << "the bridge kept " << left_kb << " kB";
#endif

    bridge.process->send_signal(SIGINT);
    const std::string counted =
        "; " + std::to_string(attack.closed) + " client(s) were closed for going past their bounds";
    EXPECT_TRUE(bridge.process->wait_for_line_containing(counted, 20s))
        << "the bridge did not say \"" << counted << "\"";
}

INSTANTIATE_TEST_SUITE_P(Attacks, BridgeBounds, testing::ValuesIn(attacks),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
