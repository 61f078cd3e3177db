// What a participant's sockets take in before it is enabled: kept, then handed on in order.
#include "participant/ReceiveGate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using moxel::detail::ReceiveGate;

/// Records the numbers that the datagrams it is handed carry.
class NumberReceiver : public ReceiveGate::Receiver
{
public:
    void OnDataReceived(const eprosima::fastrtps::rtps::octet* data, const uint32_t size,
                        const ReceiveGate::Locator& local, const ReceiveGate::Locator&) override
    {
        ASSERT_EQ(size, sizeof(uint32_t));
        uint32_t number = 0;
        std::memcpy(&number, data, sizeof number);
        std::lock_guard<std::mutex> lock(mutex_);
        numbers_.push_back(number);
        local_ports_.push_back(local.port);
    }

    std::vector<uint32_t> numbers() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return numbers_;
    }

    std::vector<uint32_t> local_ports() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return local_ports_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<uint32_t> numbers_;
    std::vector<uint32_t> local_ports_;
};

void pass_number(ReceiveGate& gate, NumberReceiver& receiver, uint32_t number, uint32_t local_port = 7412)
{
    ReceiveGate::Locator local;
    local.port = local_port;
    uint8_t data[sizeof number];
    std::memcpy(data, &number, sizeof number);
    gate.pass(&receiver, data, sizeof data, local, ReceiveGate::Locator());
}

TEST(ReceiveGate, KeepsWhatComesBeforeItOpensAndHandsItOnInOrder)
{
    ReceiveGate gate;
    NumberReceiver metatraffic;
    NumberReceiver user;
    pass_number(gate, metatraffic, 1);
    pass_number(gate, user, 2, 7413);
    pass_number(gate, metatraffic, 3);
    EXPECT_TRUE(metatraffic.numbers().empty());
    EXPECT_TRUE(user.numbers().empty());
    EXPECT_GT(gate.held_bytes(), 0u);

    gate.open();
    EXPECT_EQ(metatraffic.numbers(), (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(metatraffic.local_ports(), (std::vector<uint32_t>{7412, 7412}));
    EXPECT_EQ(user.numbers(), (std::vector<uint32_t>{2}));
    EXPECT_EQ(user.local_ports(), (std::vector<uint32_t>{7413}));
    EXPECT_EQ(gate.held_bytes(), 0u);

    pass_number(gate, metatraffic, 4);
    EXPECT_EQ(metatraffic.numbers(), (std::vector<uint32_t>{1, 3, 4}));
    // A second open has nothing more to hand on.
    gate.open();
    EXPECT_EQ(metatraffic.numbers(), (std::vector<uint32_t>{1, 3, 4}));
}

TEST(ReceiveGate, DropsWhatComesPastItsLimit)
{
    ReceiveGate gate;
    NumberReceiver receiver;
    // Far more than it may keep: each datagram costs more than its 4 bytes.
    const uint32_t sent = ReceiveGate::held_bytes_limit / sizeof(uint32_t);
    for (uint32_t i = 0; i < sent; ++i)
    {
        pass_number(gate, receiver, i);
    }
    EXPECT_LE(gate.held_bytes(), ReceiveGate::held_bytes_limit);
    gate.open();
    const auto numbers = receiver.numbers();
    ASSERT_GT(numbers.size(), 0u);
    ASSERT_LT(numbers.size(), sent);
    for (std::size_t i = 0; i < numbers.size(); ++i)
    {
        ASSERT_EQ(numbers[i], i) << "the first ones are kept, the later ones dropped";
    }
}

TEST(ReceiveGate, OpeningWhileDatagramsArriveLosesAndReordersNone)
{
    ReceiveGate gate;
    NumberReceiver receiver;
    constexpr uint32_t count = 2000;
    std::thread channel([&] {
        for (uint32_t i = 0; i < count; ++i)
        {
            pass_number(gate, receiver, i);
        }
    });
    while (receiver.numbers().empty() && gate.held_bytes() == 0)
    {
        std::this_thread::yield();
    }
    gate.open();
    channel.join();
    const auto numbers = receiver.numbers();
    ASSERT_EQ(numbers.size(), count);
    for (uint32_t i = 0; i < count; ++i)
    {
        ASSERT_EQ(numbers[i], i);
    }
}

}  // namespace
