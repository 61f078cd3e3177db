// The bridge's bus side in process: its publisher of the clients' messages
// and BusBridge, against a stand-in of the bus and a fake server. Built
// under ThreadSanitizer too (scripts/run-sanitized-tests.sh): clients'
// messages are pushed from other threads than the publisher's, and samples
// reach the server from the subscriptions'.
#include "BusStandIn.h"
#include "BusTest.h"

#include "BusBridge.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

using moxel::bridge::BusBridge;
using moxel::bridge::BusBridgeSettings;
using moxel::bridge::ConnectionGraph;
using moxel::bridge::PublishQueue;
using namespace moxel_test;
using namespace std::chrono_literals;

namespace {

/// Holds each publish until released, as a writer without room does.
class Gate
{
public:
    void operator()()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }

    bool wait_for_a_held_publish()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 10s, [this] { return waiting_ > 0; });
    }

    void open()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

Message message_on(const std::string& topic, std::string aux1, std::size_t payload = 1)
{
    return Message{topic, "S", "D", "command", std::move(aux1), "", std::vector<uint8_t>(payload, 7)};
}

std::string this_thread_name()
{
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Three threads push as the server's does, the publisher publishes on its
// own thread: each message published once, each thread's in its order.
TEST(PublishQueue, PublishesEachMessagePushedInOrderOnItsOwnThread)
{
    RecordingBus bus;
    bus.create_pub("Up");
    std::atomic<int> off_its_thread{0};
    bus.on_publish([&](const Message&) { off_its_thread += this_thread_name() == "mx-bridge-pub" ? 0 : 1; });
    LogRecord said;
    PublishQueue queue(bus, said.function());
    constexpr int per_thread = 300;
    std::atomic<int> refused{0};
    std::vector<std::thread> pushers;
    for (int t = 0; t < 3; ++t)
    {
        pushers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i)
            {
                refused += queue.push(message_on("Up", std::to_string(t) + ":" + std::to_string(i))) ? 0 : 1;
            }
        });
    }
    for (auto& pusher : pushers)
    {
        pusher.join();
    }
    ASSERT_EQ(refused, 0) << "fewer than the queue's bound were refused";
    ASSERT_TRUE(bus.wait_for_published(3 * per_thread, 10s));
    queue.stop();
    std::map<int, int> next;
    for (const Message& message : bus.published())
    {
        const int thread = std::stoi(message.aux1.substr(0, 1));
        EXPECT_EQ(std::stoi(message.aux1.substr(2)), next[thread]++) << message.aux1;
    }
    EXPECT_EQ(off_its_thread, 0);
    EXPECT_TRUE(said.lines().empty());
}

struct BoundCase
{
    const char* name;
    std::size_t payload;  // bytes per message
    std::size_t taken;    // while the bus holds the first one
};

class PublishQueueBound : public testing::TestWithParam<BoundCase>
{
};

// While the bus holds a publish, the queue takes its most in messages or
// in bytes, one message however large, and refuses what comes beyond; the
// rest are published once the bus goes on.
TEST_P(PublishQueueBound, RefusesWhatIsBeyondItsBoundWhileTheBusIsBehind)
{
    const BoundCase& c = GetParam();
    RecordingBus bus;
    bus.create_pub("Up");
    Gate gate;
    bus.on_publish([&](const Message&) { gate(); });
    PublishQueue queue(bus, [](const std::string&) {});
    ASSERT_TRUE(queue.push(message_on("Up", "held", c.payload)));
    ASSERT_TRUE(gate.wait_for_a_held_publish());
    std::size_t taken = 0;
    while (taken <= PublishQueue::max_messages && queue.push(message_on("Up", std::to_string(taken), c.payload)))
    {
        ++taken;
    }
    EXPECT_EQ(taken, c.taken);
    gate.open();
    EXPECT_TRUE(bus.wait_for_published(1 + taken, 10s));
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, PublishQueueBound,
    testing::Values(BoundCase{"messages", 1, PublishQueue::max_messages},
                    BoundCase{"bytes", PublishQueue::max_bytes / 4, 3},
                    BoundCase{"one_beyond_the_bytes", PublishQueue::max_bytes + 1, 1}),
    [](const testing::TestParamInfo<BoundCase>& info) { return info.param.name; });

// A message the bus refuses is said, and the next ones go on.
TEST(PublishQueue, AMessageTheBusRefusesIsSaidAndTheRestGoOn)
{
    RecordingBus bus;
    bus.create_pub("Up");
    bus.on_publish([](const Message& message) {
        if (message.aux1 == "bad")
        {
            throw std::invalid_argument("a text holds a NUL");
        }
    });
    LogRecord said;
    PublishQueue queue(bus, said.function());
    ASSERT_TRUE(queue.push(message_on("Up", "bad")));
    ASSERT_TRUE(queue.push(message_on("Up", "good")));
    ASSERT_TRUE(bus.wait_for_published(1, 10s));
    queue.stop();
    EXPECT_EQ(bus.published().front().aux1, "good");
    EXPECT_EQ(said.lines(), std::vector<std::string>{"moxel bridge: warning: a client's message on \"Up\" was not "
                                                     "published: a text holds a NUL"});
    EXPECT_FALSE(queue.push(message_on("Up", "late"))) << "a stopped queue took a message";
}

/// A server that records what the bridge told it.
class FakeServer final : public moxel::bridge::ServerFace
{
public:
    struct Delivery
    {
        std::string topic;
        uint64_t reception_time_ns;
        std::vector<uint8_t> wire;
    };

    void set_topics(const std::vector<std::string>& topics) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        topics_ = topics;
        ++looks_;
        changed_.notify_all();
    }

    void set_graph(const ConnectionGraph& graph) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        graph_ = graph;
    }

    void deliver(const std::string& topic, uint64_t reception_time_ns, std::vector<uint8_t>&& wire) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        deliveries_.push_back({topic, reception_time_ns, std::move(wire)});
    }

    /// Waits until the topics served are `topics`; false at the bound.
    bool wait_for_topics(const std::vector<std::string>& topics)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return topics_ == topics; });
    }

    /// Waits until the bridge has told the topics `more` times more; false at the bound.
    bool wait_for_looks(int more)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const int until = looks_ + more;
        return changed_.wait_for(lock, 10s, [&] { return looks_ >= until; });
    }

    ConnectionGraph graph() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return graph_;
    }

    std::vector<Delivery> deliveries() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return deliveries_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> topics_;
    ConnectionGraph graph_;
    std::vector<Delivery> deliveries_;
    int looks_ = 0;
};

/// A bridge serving a fake server on a thread of its own, until the test ends it.
class BusBridgeTest : public testing::Test
{
protected:
    void serve(BusBridgeSettings settings = {})
    {
        bridge_ = std::make_unique<BusBridge>(bus_, std::move(settings), said_.function());
        served_ = std::async(std::launch::async, [this] { bridge_->serve(server_, stop_); });
    }

    void end()
    {
        stop_.request();
        ASSERT_EQ(served_.wait_for(10s), std::future_status::ready) << "serve() did not return once stopped";
    }

    ~BusBridgeTest() override
    {
        stop_.request();
        if (served_.valid())
        {
            served_.wait();
        }
    }

    RecordingBus bus_;
    FakeServer server_;
    LogRecord said_;
    TestStop stop_;
    std::unique_ptr<BusBridge> bridge_;
    std::future<void> served_;
};

// The topics of the wire type that members have, as they appear, one
// subscription each; their samples to the server as they came off the
// wire; the graph of writers; nothing more once the bridge has ended.
TEST_F(BusBridgeTest, ServesEachWireTopicAsItAppearsWithItsSamples)
{
    bus_.add_topic("A");
    bus_.add_topic("Other", "other::Type");
    serve();
    ASSERT_TRUE(server_.wait_for_topics({"A"}));
    const Message sent = message_on("A", "0");
    ASSERT_EQ(bus_.deliver(sent, 1234), 1u);
    bus_.add_topic("B");
    ASSERT_TRUE(server_.wait_for_topics({"A", "B"}));
    end();

    // The graph follows the topics in each look: the last look's is there once serve() returned.
    ConnectionGraph graph = server_.graph();
    EXPECT_EQ(graph.publishers["B"], std::vector<std::string>{"writer of B"});
    EXPECT_EQ(graph.publishers.count("Other"), 1u) << "the graph is of every topic";

    const auto deliveries = server_.deliveries();
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].topic, "A");
    EXPECT_EQ(deliveries[0].reception_time_ns, 1234u);
    EXPECT_EQ(deliveries[0].wire, wire_bytes(sent));
    EXPECT_EQ(bus_.subscriptions().size(), 2u) << "a topic was subscribed to more than once";
    EXPECT_TRUE(bus_.closed());
    EXPECT_EQ(bus_.deliver(sent), 0u) << "a subscription outlived the bridge";
    EXPECT_FALSE(bridge_->publish(message_on("A", "late"))) << "the bridge published once it had ended";
}

// Only the topics asked for are served; one the bus does not let the bridge
// read is said once and left out, and the others are served all the same.
TEST_F(BusBridgeTest, ServesTheTopicsAskedAndLeavesOutOneItCannotRead)
{
    for (const char* topic : {"A", "B", "Secret"})
    {
        bus_.add_topic(topic);
    }
    bus_.refuse_topic("Secret");
    serve({{"B", "Secret"}, {}});
    ASSERT_TRUE(server_.wait_for_topics({"B"}));
    ASSERT_TRUE(server_.wait_for_looks(2)) << "the refused topic is not tried again at the next looks";
    end();
    EXPECT_EQ(said_.lines(), std::vector<std::string>{"moxel bridge: warning: \"Secret\" is not served: permission "
                                                      "denied: subscribing to \"Secret\" is not granted"});
}

// What clients send goes on the bus on the topics they may publish on,
// whose publishers the bridge made first.
TEST_F(BusBridgeTest, PublishesWhatClientsSendOnTheAllowedTopics)
{
    serve({{}, {"Up"}});
    EXPECT_EQ(bus_.publishers(), std::vector<std::string>{"Up"});
    ASSERT_TRUE(bridge_->publish(message_on("Up", "0")));
    ASSERT_TRUE(bus_.wait_for_published(1, 10s));
    EXPECT_EQ(bus_.published().front().aux1, "0");
    end();
}

}  // namespace
