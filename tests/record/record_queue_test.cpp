// The recorder's queue between the subscriptions' delivery threads and the
// writer thread, with threads and no bus. Built under ThreadSanitizer too
// (scripts/run-sanitized-tests.sh).
#include "RecordQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

using namespace moxel::record;
using namespace std::chrono_literals;

namespace {

// Three subscriptions push as fast as they can into a queue smaller than
// what they send, taking spare buffers as the recorder's do, while the
// writer takes batches and gives the buffers back: every message is taken
// once or counted as dropped, each subscription's in its order, and no
// batch is over the queue's bounds.
TEST(RecordQueue, EachMessageTakenOnceInOrderOrCountedAsDroppedWithinTheBounds)
{
    constexpr std::size_t max_messages = 64;
    constexpr std::size_t max_bytes = 16 * 1024;
    constexpr uint16_t subscriptions = 3;
    constexpr uint64_t per_subscription = 20000;
    RecordQueue queue(max_messages, max_bytes);

    std::atomic<uint64_t> accepted{0};
    std::vector<std::thread> producers;
    for (uint16_t channel = 0; channel < subscriptions; ++channel)
    {
        producers.emplace_back([&, channel] {
            for (uint64_t sequence = 0; sequence < per_subscription; ++sequence)
            {
                RecordedSample sample;
                sample.channel = channel;
                sample.log_time = sequence;
                queue.spare_into(sample.data);
                sample.data.assign(1 + sequence % 600, static_cast<uint8_t>(channel));
                if (queue.push(sample))
                {
                    ++accepted;
                }
            }
        });
    }

    std::map<uint16_t, uint64_t> taken, next;
    bool in_order = true, within_bounds = true, intact = true;
    std::atomic<bool> producers_done{false};
    std::thread writer([&] {
        // Not before the queue is full: the bound is reached for certain.
        while (queue.dropped() == 0)
        {
            std::this_thread::yield();
        }
        std::vector<RecordedSample> batch;
        for (;;)
        {
            const bool last = producers_done;
            queue.take(batch, std::chrono::steady_clock::now() + 10ms);
            std::size_t bytes = 0;
            for (RecordedSample& sample : batch)
            {
                bytes += sample.data.size();
                in_order = in_order && sample.log_time >= next[sample.channel];
                intact = intact && sample.data.size() == 1 + sample.log_time % 600 &&
                         sample.data.front() == static_cast<uint8_t>(sample.channel);
                next[sample.channel] = sample.log_time + 1;
                ++taken[sample.channel];
                queue.recycle(sample.data);
            }
            within_bounds = within_bounds && batch.size() <= max_messages && bytes <= max_bytes;
            if (last && batch.empty())
            {
                return;
            }
        }
    });
    for (auto& producer : producers)
    {
        producer.join();
    }
    producers_done = true;
    writer.join();

    uint64_t total_taken = 0;
    for (const auto& [channel, count] : taken)
    {
        total_taken += count;
    }
    EXPECT_EQ(total_taken, accepted.load()) << "an accepted message was lost or taken twice";
    EXPECT_EQ(total_taken + queue.dropped(), subscriptions * per_subscription);
    EXPECT_TRUE(in_order) << "a subscription's messages were taken out of order";
    EXPECT_TRUE(intact) << "a message's bytes changed in the queue";
    EXPECT_TRUE(within_bounds) << "a batch held more than the queue's bounds";
}

// A writer waiting on an empty queue wakes at its deadline, and at once
// when the queue is closed; after that take no longer waits.
TEST(RecordQueue, TakeWaitsUntilItsDeadlineOrTheClose)
{
    RecordQueue queue(16, 1024);
    std::vector<RecordedSample> batch;
    const auto deadline = std::chrono::steady_clock::now() + 20ms;
    queue.take(batch, deadline);
    EXPECT_TRUE(batch.empty());
    EXPECT_GE(std::chrono::steady_clock::now(), deadline);

    const auto far = std::chrono::steady_clock::now() + 60s;
    std::thread closer([&] { queue.close(); });
    queue.take(batch, far);
    closer.join();
    EXPECT_LT(std::chrono::steady_clock::now(), far - 30s) << "the close did not wake the writer";
    const auto start = std::chrono::steady_clock::now();
    queue.take(batch, far);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "take waited on a closed queue";
}

}  // namespace
