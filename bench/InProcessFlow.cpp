// One-way flows whose two ends live in this process: what samples within a
// process cost now that they go through the transports (the participants of
// the library turn Fast DDS's direct delivery within a process off, see
// docs/delivery-and-filters.md). The raw reference makes its participants
// with the library's Participant too, so both run under the same setting.
#include "BenchSetup.h"
#include "OneWayFlow.h"

#include <fastrtps/xmlparser/XMLProfileManager.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace moxel_bench {
namespace {

const char* intraprocess_setting()
{
    switch (eprosima::fastrtps::xmlparser::XMLProfileManager::library_settings().intraprocess_delivery)
    {
    case eprosima::fastrtps::INTRAPROCESS_OFF:
        return "OFF";
    case eprosima::fastrtps::INTRAPROCESS_USER_DATA_ONLY:
        return "USER_DATA_ONLY";
    case eprosima::fastrtps::INTRAPROCESS_FULL:
        return "FULL";
    }
    return "?";
}

/// Counts what arrives, in order, and when the last came.
class InProcessReceiver
{
public:
    explicit InProcessReceiver(uint64_t expect) : expect_(expect) {}

    void on_message(const BenchMessage& message)
    {
        if (message.type == "start")
        {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        in_order_ += sequence_of(message) == count_ ? 1 : 0;
        ++count_;
        last_ns_ = monotonic_ns();
        // Woken only at the end: a wake-up per message would be measured too.
        if (count_ >= expect_)
        {
            done_.notify_all();
        }
    }

    /// False when the flow stopped for 5 s before all came.
    bool wait_for_all()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        uint64_t seen = count_;
        while (count_ < expect_)
        {
            if (!done_.wait_for(lock, std::chrono::seconds(5), [&] { return count_ >= expect_; }) && count_ == seen)
            {
                return false;
            }
            seen = count_;
        }
        return true;
    }

    uint64_t count() const { return count_; }
    uint64_t in_order() const { return in_order_; }
    uint64_t last_ns() const { return last_ns_; }

private:
    const uint64_t expect_;
    std::mutex mutex_;
    std::condition_variable done_;
    uint64_t count_ = 0, in_order_ = 0, last_ns_ = 0;
};

Flow in_process_one_way(BenchSetup& setup, TransportKind kind, std::size_t payload_size, uint64_t count)
{
    TransportOptions options;
    options.kind = kind;
    options.domain = setup.take_domain();
    options.participant_name = "Bench_Follower";
    options.receive_topic = leader_topic;
    InProcessReceiver receiver(count);
    auto follower = make_transport(options, [&](const BenchMessage& message) { receiver.on_message(message); });
    options.participant_name = "Bench_Leader";
    options.receive_topic.clear();
    options.send_topic = leader_topic;
    auto leader = make_transport(options, [](const BenchMessage&) {});
    if (!leader->wait_for_peer(std::chrono::seconds(20)))
    {
        throw std::runtime_error(std::string("the in-process ") + name_of(kind) +
                                 " reader did not match its writer within 20 s");
    }
    std::vector<uint8_t> payload(payload_size, 0x5A);
    // Untimed: a client's first publish waits for discovery to settle, up
    // to 0.5 s after the client was made, which a follower process started
    // later never sees.
    leader->send("Bench_Follower", "start", payload.data(), payload.size());
    const uint64_t started_ns = monotonic_ns();
    for (uint32_t sequence = 0; sequence < count; ++sequence)
    {
        std::memcpy(payload.data(), &sequence, std::min(payload.size(), sizeof sequence));
        leader->send("Bench_Follower", "flow", payload.data(), payload.size());
    }
    if (!receiver.wait_for_all() || receiver.count() == 0)
    {
        return {std::nullopt, std::nullopt, double(receiver.in_order()) / double(count)};
    }
    const double seconds = double(receiver.last_ns() - started_ns) / 1e9;
    const double received = double(receiver.count());
    return {received / seconds, received * double(payload_size) / seconds / 1e6,
            double(receiver.in_order()) / double(count)};
}

}  // namespace

void run_in_process_flow(BenchSetup& setup, Figures& figures)
{
    const std::vector<PayloadSize> sizes = {{"4B", 4, setup.count(100000, 100)},
                                            {"64KiB", 65536, setup.count(5000, 40)}};
    const int rounds = setup.quick ? 3 : 5;
    std::printf("\n== in-process throughput, one way, both ends in this process (%d alternating rounds, median)\n", rounds);
    compare_moxel_and_raw(figures,
                          {"in_process_msgs_per_s", "in_process_MB_per_s", "in_process_delivered", "in_process_ratio"},
                          sizes, rounds, [&](TransportKind kind, const PayloadSize& size) {
                              return in_process_one_way(setup, kind, size.bytes, size.per_round);
                          });
    std::printf("Fast DDS's intraprocess delivery during the flows: %s\n", intraprocess_setting());
}

}  // namespace moxel_bench
