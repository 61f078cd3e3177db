// What user code may do inside the client's callbacks: from inside `log` and
// from inside `on_message`, each allowed action runs to its end, the client
// goes on delivering, and it ends within a bounded time. And which threads
// call them: each of the client's threads is named for its role.
#include "BusPeer.h"
#include "BusTest.h"
#include "Moxel.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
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

std::string this_thread_name()
{
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

/// How many of this process's threads bear each name.
std::map<std::string, int> thread_names()
{
    std::map<std::string, int> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name))  // a thread that ended meanwhile has none
        {
            ++names[name];
        }
    }
    return names;
}

// Two clients, three subscriptions, and a third client made inside a
// callback: a log thread and a history check per client, a delivery thread
// per subscription, and none of the Fast DDS threads that the third one's
// start made on a delivery thread passes for one of them.
TEST(ClientThreads, EachIsNamedForItsRole)
{
    const uint32_t domain = test_domain();
    std::mutex mutex;
    std::set<std::string> log_threads, delivery_threads;
    std::map<std::string, int> names_inside;
    std::atomic<bool> inner_made{false};
    Inbox inbox;
    const auto store = inbox.callback();
    const auto log = [&](const std::string&) {
        std::lock_guard<std::mutex> lock(mutex);
        log_threads.insert(this_thread_name());
    };
    auto client = make_client(domain, "named-client", log);
    auto peer = make_client(domain, "named-peer", log);
    const auto subscribe = [&](Moxel& owner, const std::string& topic) {
        owner.create_sub(
            topic,
            [&](std::string source, std::string dest, std::string type, std::string aux1, std::string aux2,
                std::vector<uint8_t>& data) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    delivery_threads.insert(this_thread_name());
                }
                if (!inner_made.exchange(true))
                {
                    auto inner = make_client(domain, "named-inner");
                    names_inside = thread_names();
                }
                store(std::move(source), std::move(dest), std::move(type), std::move(aux1), std::move(aux2), data);
            },
            "", {});
    };
    subscribe(*client, "A");
    subscribe(*client, "B");
    subscribe(*peer, "A");
    peer->create_pub("A");
    peer->create_pub("B");
    ASSERT_TRUE(peer->wait_for_subscribers("A", 1, 10s));
    ASSERT_TRUE(peer->wait_for_subscribers("B", 1, 10s));
    publish_one(*peer, "A", "anyone");
    publish_one(*peer, "B", "anyone");
    // Both messages on the client, A on the peer too.
    ASSERT_TRUE(inbox.wait_for(3, 10s)) << "a message did not come";

    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(log_threads, std::set<std::string>{"mx-log"});
    EXPECT_EQ(delivery_threads, std::set<std::string>{"mx-deliver"});
    const auto names = thread_names();
    EXPECT_EQ(names.count("mx-log") ? names.at("mx-log") : 0, 2);
    EXPECT_EQ(names.count("mx-history") ? names.at("mx-history") : 0, 2);
    EXPECT_EQ(names.count("mx-deliver") ? names.at("mx-deliver") : 0, 3);
    ASSERT_TRUE(inner_made);
    EXPECT_EQ(names_inside["mx-log"], 3) << "while the third client lived";
    EXPECT_EQ(names_inside["mx-history"], 3) << "while the third client lived";
    EXPECT_EQ(names_inside["mx-deliver"], 3) << "while the third client lived, made on a delivery thread";
}

}  // namespace
