// What user code may do inside the client's callbacks: from inside `log` and
// from inside `on_message`, each allowed action runs to its end, the client
// goes on delivering, and it ends within a bounded time.
#include "BusPeer.h"
#include "BusTest.h"
#include "Moxel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <iostream>
#include <thread>

using namespace moxel_test;

namespace {

enum class Callback
{
    log,
    on_message,
};

struct ActionCase
{
    const char* name;
    Callback callback;
    /// Runs inside the callback, once; its client and a domain of its own.
    std::function<void(Moxel& client, uint32_t domain)> action;
};

void PrintTo(const ActionCase& c, std::ostream* out)
{
    *out << c.name;
}

void publish_one(Moxel& client, const std::string& topic, const std::string& dest)
{
    uint8_t byte = 7;
    client.publish(topic, "callback", dest, "command", &byte, 1, "", "");
}

const std::vector<ActionCase>& action_cases()
{
    static const std::vector<ActionCase> cases = [] {
        const auto publishes = [](Moxel& client, uint32_t) { publish_one(client, "Side", "anyone"); };
        const auto creates_a_publisher = [](Moxel& client, uint32_t) { client.create_pub("Other"); };
        const auto creates_a_subscription = [](Moxel& client, uint32_t) {
            client.create_sub("Other", [](auto&&...) {}, "dest = 'x'", {});
        };
        const auto makes_and_ends_another_client = [](Moxel&, uint32_t domain) {
            auto other = make_client(domain, "callback-other");
            other->create_pub("Command");
        };
        const auto waits_for_acknowledgments = [](Moxel& client, uint32_t) {
            client.wait_for_acknowledgments("Side", std::chrono::seconds(1));
        };
        const auto throws = [](Moxel&, uint32_t) { throw std::runtime_error("thrown by the callback"); };
        std::vector<ActionCase> all;
        for (const Callback callback : {Callback::log, Callback::on_message})
        {
            const bool in_log = callback == Callback::log;
            all.push_back({in_log ? "LogPublishes" : "OnMessagePublishes", callback, publishes});
            all.push_back({in_log ? "LogCreatesAPublisher" : "OnMessageCreatesAPublisher", callback,
                           creates_a_publisher});
            all.push_back({in_log ? "LogCreatesASubscription" : "OnMessageCreatesASubscription", callback,
                           creates_a_subscription});
            all.push_back({in_log ? "LogMakesAndEndsAnotherClient" : "OnMessageMakesAndEndsAnotherClient", callback,
                           makes_and_ends_another_client});
            all.push_back({in_log ? "LogWaitsForAcknowledgments" : "OnMessageWaitsForAcknowledgments", callback,
                           waits_for_acknowledgments});
            all.push_back({in_log ? "LogThrows" : "OnMessageThrows", callback, throws});
        }
        return all;
    }();
    return cases;
}

/// Runs `work` and fails the test (and ends the process, which would hang)
/// if it does not return within `limit`.
void within(std::chrono::seconds limit, const char* what, std::function<void()> work)
{
    auto done = std::async(std::launch::async, std::move(work));
    if (done.wait_for(limit) != std::future_status::ready)
    {
        std::cerr << what << " did not return within " << limit.count() << " s: a callback deadlocked the client"
                  << std::endl;
        std::_Exit(1);
    }
    done.get();
}

class InsideACallback : public ::testing::TestWithParam<ActionCase>
{
};

TEST_P(InsideACallback, TheActionRunsAndTheClientGoesOn)
{
    const ActionCase& c = GetParam();
    const uint32_t domain = test_domain();
    std::atomic<bool> fired{false};
    std::atomic<bool> finished{false};
    // Before the client: its threads call into them until it has ended.
    LogRecord log;
    Inbox inbox;
    std::unique_ptr<Moxel> client;
    std::atomic<Moxel*> ready{nullptr};
    const auto fire_once = [&] {
        Moxel* self = ready.load();
        if (self == nullptr || fired.exchange(true))
        {
            return;
        }
        try
        {
            c.action(*self, domain);
        }
        catch (...)
        {
            finished = true;
            throw;
        }
        finished = true;
    };
    const auto record = log.function();
    client = make_client(domain, "callback-client", [&](const std::string& line) {
        record(line);
        // Any line once the test is set up: the match of the subscription below.
        if (c.callback == Callback::log && line.find("matched writer") != std::string::npos)
        {
            fire_once();
        }
    });
    client->create_pub("Side");
    client->create_pub("Command");
    const auto store = inbox.callback();
    client->create_sub(
        "Command",
        [&](std::string source, std::string dest, std::string type, std::string aux1, std::string aux2,
            std::vector<uint8_t>& data) {
            store(std::move(source), std::move(dest), std::move(type), std::move(aux1), std::move(aux2), data);
            if (c.callback == Callback::on_message)
            {
                fire_once();
            }
        },
        "", {});
    ready = client.get();

    auto peer = make_client(domain, "callback-peer");
    peer->create_pub("Command");
    ASSERT_TRUE(peer->wait_for_subscribers("Command", 1, 10s));
    publish_one(*peer, "Command", "first");
    ASSERT_TRUE(inbox.wait_for(1, 10s)) << "the first message did not come";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!finished && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(fired) << "the callback never ran the action";
    ASSERT_TRUE(finished) << "the action did not return: the callback is stuck inside the client";

    // The client goes on: another message comes, and its own publishing works.
    publish_one(*peer, "Command", "second");
    EXPECT_TRUE(inbox.wait_for(2, 10s)) << "delivery stopped after the action";
    within(10s, "publish", [&] { publish_one(*client, "Side", "anyone"); });
    if (std::string(c.name).find("Throws") != std::string::npos && c.callback == Callback::on_message)
    {
        EXPECT_TRUE(log.wait_for({"threw: thrown by the callback"}, 1, 5s));
    }
    within(20s, "ending the client", [&] { client.reset(); });
}

INSTANTIATE_TEST_SUITE_P(Actions, InsideACallback, ::testing::ValuesIn(action_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
