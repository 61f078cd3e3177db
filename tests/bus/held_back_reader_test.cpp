// A subscriber of the same process that is held back until the writer's
// history is full, then lets go: the writer must see its acknowledgments
// again, so that every publish finds room and every message arrives once,
// in order. Between two clients of one process and between a writer and a
// reader of one client: the paths where Fast DDS hands a sample straight to
// a reader of its own process.
#include "BusTest.h"
#include "Moxel.h"
#include "moxel/Errors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

using namespace moxel_test;
using namespace std::chrono_literals;

namespace {

/// More than the writer's history, the subscription's queue and the reader's
/// history take together, so the writer fills while the subscriber is held.
constexpr uint32_t message_count = 3000;

/// Short, so that a publish that finds no room says so soon: the first such
/// timeout is the sign that the writer's history is full.
constexpr uint16_t publish_wait_ms = 1000;

/// How long the flow may take once the subscriber lets go: only a hang runs into it.
constexpr auto flow_bound = 30s;

struct ReaderPlace
{
    const char* name;
    bool same_client;
};

void PrintTo(const ReaderPlace& place, std::ostream* out)
{
    *out << place.name;
}

/// Holds the subscription's delivery thread in its first message until let go,
/// and records the index of every message it gets.
class HeldBackSubscriber
{
public:
    Moxel::MessageFunction callback()
    {
        return [this](const std::string&, const std::string&, const std::string&, const std::string&,
                      const std::string&, std::vector<uint8_t>& data) {
            std::unique_lock<std::mutex> lock(mutex_);
            released_.wait(lock, [this] { return let_go_; });
            uint32_t index = 0;
            if (data.size() == sizeof index)
            {
                std::memcpy(&index, data.data(), sizeof index);
            }
            indices_.push_back(index);
            arrived_.notify_all();
        };
    }

    void let_go()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        let_go_ = true;
        released_.notify_all();
    }

    bool wait_for(std::size_t count, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return arrived_.wait_for(lock, timeout, [&] { return indices_.size() >= count; });
    }

    std::vector<uint32_t> indices() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return indices_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable released_;
    std::condition_variable arrived_;
    bool let_go_ = false;
    std::vector<uint32_t> indices_;
};

class HeldBackReaderOfThisProcess : public ::testing::TestWithParam<ReaderPlace>
{
};

TEST_P(HeldBackReaderOfThisProcess, CatchesUpAndTheWriterFindsRoomAgain)
{
    const uint32_t domain = test_domain();
    Moxel::ClientSettings settings;
    settings.publish_wait_ms = publish_wait_ms;
    HeldBackSubscriber subscriber;
    Moxel writer_client(domain, settings, "held-back-writer", quiet);
    std::unique_ptr<Moxel> reader_client;
    if (!GetParam().same_client)
    {
        reader_client = make_client(domain, "held-back-reader");
    }
    Moxel& reader = GetParam().same_client ? writer_client : *reader_client;
    writer_client.create_pub("HeldBack");
    reader.create_sub("HeldBack", subscriber.callback(), "", {});
    if (!GetParam().same_client)
    {
        ASSERT_TRUE(writer_client.wait_for_subscribers("HeldBack", 1, 30s));
    }

    bool full = false;
    uint32_t timeouts_after_let_go = 0;
    auto deadline = std::chrono::steady_clock::now() + flow_bound;
    for (uint32_t index = 0; index < message_count; ++index)
    {
        while (true)
        {
            try
            {
                writer_client.publish("HeldBack", "s", "d", "t", &index, sizeof index, "", "");
                break;
            }
            catch (const moxel::PublishTimeout& timeout)
            {
                if (!full)
                {
                    // The writer's history is full of what the held subscriber has not taken.
                    full = true;
                    deadline = std::chrono::steady_clock::now() + flow_bound;
                    subscriber.let_go();
                    continue;
                }
                ++timeouts_after_let_go;
                ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                    << "message " << index << " of " << message_count << " found no room in "
                    << flow_bound.count() << " s after the subscriber let go, though "
                    << subscriber.indices().size() << " arrived: " << timeout.what();
            }
        }
    }
    ASSERT_TRUE(full) << "the writer never filled: the subscriber was not held back";

    ASSERT_TRUE(subscriber.wait_for(message_count, flow_bound))
        << "only " << subscriber.indices().size() << " of " << message_count << " arrived";
    EXPECT_TRUE(writer_client.wait_for_acknowledgments("HeldBack", flow_bound));
    const std::vector<uint32_t> indices = subscriber.indices();
    ASSERT_EQ(indices.size(), message_count);
    for (uint32_t index = 0; index < message_count; ++index)
    {
        ASSERT_EQ(indices[index], index) << "message " << index << " out of order or repeated";
    }
    // Once the subscriber takes again, the writer's room comes back within a publish's wait or two.
    EXPECT_LE(timeouts_after_let_go, 2u);
}

INSTANTIATE_TEST_SUITE_P(Places, HeldBackReaderOfThisProcess,
                         ::testing::Values(ReaderPlace{"AnotherClient", false}, ReaderPlace{"TheSameClient", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
