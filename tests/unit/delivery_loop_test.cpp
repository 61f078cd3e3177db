// A subscription's delivery loop without a bus: threads that queue as Fast
// DDS's receive threads do, and the delivery thread that hands the messages
// on. Built under ThreadSanitizer too (scripts/run-sanitized-tests.sh): the
// loop's wake-up is lock-free where it polls.
#include "common/LogSink.h"
#include "pubsub/DeliveryLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace moxel::detail;
using namespace std::chrono_literals;

namespace {

/// What the loop handed on, and a wait for it that gives up.
class Delivered
{
public:
    void add(const StagedMessage& message)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            messages_.push_back({message.stamp.writer[0], message.stamp.sequence, message.source()});
        }
        changed_.notify_all();
    }

    bool wait_for(std::size_t count, std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return messages_.size() >= count; });
    }

    struct Entry
    {
        uint8_t writer;
        uint64_t sequence;
        std::string source;
    };
    std::vector<Entry> messages()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Entry> messages_;
};

/// A log sink that keeps its lines.
struct Lines
{
    std::mutex mutex;
    std::vector<std::string> lines;
    LogSink sink{[this](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
    }};

    Lines() { sink.open("delivery loop test"); }
};

StagedMessage message_of(uint8_t writer, uint64_t sequence)
{
    StagedMessage message;
    message.source("writer-" + std::to_string(writer));
    message.data(std::vector<uint8_t>(1 + sequence % 100, writer));
    message.stamp.writer[0] = writer;
    message.stamp.sequence = sequence;
    return message;
}

// Four writers' threads queue at once, in batches, each waiting for room as
// a receive thread does, and each line they defer before a message: every
// message comes once, each writer's in its order, and a line is made on the
// delivery thread before the message queued after it.
TEST(DeliveryLoop, EveryMessageOnceInItsWritersOrderWithItsLinesBefore)
{
    constexpr int writers = 4;
    constexpr uint64_t per_writer = 3000;
    Lines lines;
    Delivered delivered;
    std::vector<std::atomic<uint64_t>> lines_made(writers);
    std::atomic<int> line_came_late{0};
    std::atomic<int> stalls{0};
    DeliveryLoop loop(
        {[&](StagedMessage& message) {
             const uint8_t writer = message.stamp.writer[0];
             // Every 100th message of a writer had a line deferred just before it.
             if (message.stamp.sequence % 100 == 0 && lines_made[writer] < message.stamp.sequence + 1)
             {
                 ++line_came_late;
             }
             delivered.add(message);
         },
         [] {}, [] { return false; }},
        lines.sink);
    loop.start();
    // Every BusMessage's constructor calls Fast DDS 2.9.1's type-object
    // factory, which is made at its first use without a lock: the first
    // message is made here, before the threads, as the client makes the
    // factory before its participant's threads start.
    (void)message_of(0, 0);

    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
    {
        threads.emplace_back([&, w] {
            const auto writer = static_cast<uint8_t>(w);
            MessageBatch batch;
            uint64_t sequence = 0;
            while (sequence < per_writer)
            {
                const auto give_up = std::chrono::steady_clock::now() + 10s;
                while (loop.room() == 0)
                {
                    if (std::chrono::steady_clock::now() >= give_up)
                    {
                        ++stalls;  // the delivery thread no longer empties the queue
                        return;
                    }
                    std::this_thread::yield();
                }
                // A batch as one take of a reader gives: one to seven messages.
                for (uint64_t n = 1 + sequence % 7; n > 0 && sequence < per_writer; --n, ++sequence)
                {
                    if (sequence % 100 == 0)
                    {
                        if (!batch.empty())
                        {
                            loop.push(batch);
                        }
                        loop.defer_log([&, writer, sequence] {
                            lines_made[writer] = sequence + 1;
                            return "line before " + std::to_string(sequence);
                        });
                    }
                    StagedMessage message = message_of(writer, sequence);
                    batch.take_from(message);
                }
                loop.push(batch);
            }
        });
    }
    for (auto& thread : threads)
    {
        thread.join();
    }
    ASSERT_EQ(stalls, 0) << "a full queue was not emptied within 10 s: a wake-up was lost";
    ASSERT_TRUE(delivered.wait_for(writers * per_writer, 60s))
        << "the delivery thread stopped with " << delivered.messages().size() << " of " << writers * per_writer
        << " messages handed on: a wake-up was lost";

    std::vector<uint64_t> next(writers, 0);
    for (const auto& entry : delivered.messages())
    {
        ASSERT_LT(entry.writer, writers);
        ASSERT_EQ(entry.sequence, next[entry.writer]) << "writer " << int(entry.writer) << " out of order";
        ASSERT_EQ(entry.source, "writer-" + std::to_string(entry.writer));
        ++next[entry.writer];
    }
    EXPECT_EQ(line_came_late, 0) << "a deferred line was made after the message queued after it";
    loop.stop();
    lines.sink.flush();
    std::lock_guard<std::mutex> lock(lines.mutex);
    EXPECT_EQ(lines.lines.size(), 1 + writers * per_writer / 100) << "the first line and one per 100 messages";
}

/// A loop without messages that counts its rounds; `after` asks for
/// another round while `more_wanted` lasts.
struct CountedRounds
{
    std::mutex mutex;
    std::condition_variable changed;
    int rounds = 0;
    int more_wanted = 0;
    Lines lines;
    DeliveryLoop loop{{[](StagedMessage&) {},
                       [this] {
                           std::lock_guard<std::mutex> lock(mutex);
                           ++rounds;
                           changed.notify_all();
                       },
                       [this] {
                           std::lock_guard<std::mutex> lock(mutex);
                           if (more_wanted == 0)
                           {
                               return false;
                           }
                           --more_wanted;
                           return true;
                       }},
                      lines.sink};

    bool wait_for_rounds(int count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return rounds >= count; });
    }
};

// With nothing queued, a round comes when it is due (after the one that
// wake_at's wake-up brings at once).
TEST(DeliveryLoop, ARoundComesWhenDue)
{
    CountedRounds counted;
    counted.loop.start();
    const auto due = DeliveryLoop::Clock::now() + 30ms;
    counted.loop.wake_at(due);
    ASSERT_TRUE(counted.wait_for_rounds(2)) << "no round came when it was due";
    EXPECT_GE(DeliveryLoop::Clock::now(), due);
    EXPECT_TRUE(counted.loop.due());
    counted.loop.wake_at(std::nullopt);
    counted.loop.stop();
}

// A round whose chores ask for another gets it at once, without a wake-up.
TEST(DeliveryLoop, ARoundThatAsksForAnotherGetsIt)
{
    CountedRounds counted;
    counted.more_wanted = 3;
    counted.loop.start();
    counted.loop.wake();
    ASSERT_TRUE(counted.wait_for_rounds(4)) << "a round that asked for another did not get it";
    counted.loop.stop();
}

// stop() waits for the callback that runs, then hands on nothing more.
TEST(DeliveryLoop, StopWaitsForTheRunningCallbackAndEndsDelivery)
{
    Lines lines;
    std::mutex mutex;
    std::condition_variable changed;
    bool in_callback = false, released = false;
    int calls = 0;
    DeliveryLoop loop({[&](StagedMessage&) {
                           std::unique_lock<std::mutex> lock(mutex);
                           ++calls;
                           in_callback = true;
                           changed.notify_all();
                           changed.wait(lock, [&] { return released; });
                       },
                       [] {}, [] { return false; }},
                      lines.sink);
    loop.start();
    MessageBatch batch;
    for (uint64_t sequence = 0; sequence < 5; ++sequence)
    {
        StagedMessage message = message_of(0, sequence);
        batch.take_from(message);
    }
    loop.push(batch);
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return in_callback; })) << "the first message did not come";
    }

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        loop.stop();
        stopped = true;
    });
    // stop() has set the loop stopping once it says so; it must still wait.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!loop.stopping() && std::chrono::steady_clock::now() < give_up)
    {
        std::this_thread::yield();
    }
    ASSERT_TRUE(loop.stopping());
    EXPECT_FALSE(stopped) << "stop() returned while the callback ran";
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
    }
    changed.notify_all();
    stopper.join();
    EXPECT_TRUE(stopped);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(calls, 1) << "messages were handed on after stop()";
}

}  // namespace
