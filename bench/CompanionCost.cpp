// What a companion reader costs a Moxel writer: a subscription whose topic
// also has a volatile writer of another kind gets a volatile companion, which
// every Moxel writer then sends each message to as well.
#include "BenchSetup.h"

#include "common/LogSink.h"
#include "participant/Participant.h"
#include "pubsub/EndpointQos.h"

#include <BusMessagePubSubTypes.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/topic/Topic.hpp>

namespace moxel_bench {
namespace {

using namespace eprosima::fastdds::dds;
using Clock = std::chrono::steady_clock;

/// A reliable, volatile writer on the leader's topic that never writes: what
/// most DDS programs have by default. It only makes the follower add its companion.
class VolatileWriter
{
public:
    explicit VolatileWriter(uint32_t domain) : participant_(domain, "Bench_Volatile", log_)
    {
        type_.get()->auto_fill_type_information(false);
        type_.get()->auto_fill_type_object(false);
        type_.register_type(participant_.get());
        Topic* topic = participant_->create_topic(leader_topic, type_.get_type_name(), TOPIC_QOS_DEFAULT);
        Publisher* publisher = participant_->create_publisher(PUBLISHER_QOS_DEFAULT);
        DataWriterQos qos = moxel::detail::writer_qos(bench_blocking_ms);
        qos.durability().kind = VOLATILE_DURABILITY_QOS;
        if (topic == nullptr || publisher == nullptr || publisher->create_datawriter(topic, qos) == nullptr)
        {
            throw std::runtime_error("cannot create the volatile writer that gives the follower its companion");
        }
    }

private:
    TypeSupport type_{new moxel::BusMessagePubSubType()};
    moxel::detail::LogSink log_{[](const std::string&) {}};
    moxel::detail::Participant participant_;
};

struct Cost
{
    std::optional<double> ack_us_per_message, follower_cpu_us_per_message;
};

Cost measure(BenchSetup& setup, bool with_companion, uint64_t count)
{
    FollowerPair pair(setup, TransportKind::moxel, FollowerRole::filter, 0, "", [](const BenchMessage&) {}, 0,
                      true);
    std::unique_ptr<VolatileWriter> volatile_writer;
    if (with_companion)
    {
        volatile_writer = std::make_unique<VolatileWriter>(setup.last_domain_taken());
        if (!pair.wait_for_follower_line("added a volatile companion reader", std::chrono::seconds(10)))
        {
            throw std::runtime_error("the follower added no companion reader within 10 s");
        }
    }
    pair.leader().send("Bench_Follower", "start", nullptr, 0);
    // One wait at the end, not one per message: a lone sample is acknowledged
    // only at the writer's next periodic heartbeat, which would measure the
    // heartbeat period instead of the cost of the second reader.
    const auto first_sent = Clock::now();
    for (uint32_t sequence = 0; sequence < count; ++sequence)
    {
        pair.leader().send("Bench_Follower", "flow", reinterpret_cast<const uint8_t*>(&sequence), sizeof sequence);
    }
    if (!pair.leader().wait_for_acknowledgments(std::chrono::seconds(30)))
    {
        throw std::runtime_error(std::to_string(count) + " messages were not acknowledged within 30 s");
    }
    const double ack_us_per_message =
        std::chrono::duration<double, std::micro>(Clock::now() - first_sent).count() / static_cast<double>(count);
    pair.leader().send("Bench_Follower", "end", nullptr, 0);
    const auto result = pair.result(std::chrono::seconds(30));
    Cost cost;
    cost.ack_us_per_message = ack_us_per_message;
    if (result && result->size() >= 3 && (*result)[0] > 0)
    {
        cost.follower_cpu_us_per_message = (*result)[2] / (*result)[0];
    }
    return cost;
}

}  // namespace

void run_companion_cost(BenchSetup& setup, Figures& figures)
{
    const uint64_t count = setup.count(5000, 100);
    std::printf("\n== companion reader: a Moxel writer to a subscription with and without a volatile companion, "
                "%llu messages of 4 B sent at once, time until all are acknowledged\n",
                static_cast<unsigned long long>(count));
    std::printf("%-18s %22s %24s\n", "", "write->ack µs/message", "follower CPU µs/message");
    for (const bool with_companion : {false, true})
    {
        const Cost cost = measure(setup, with_companion, count);
        const std::string variant = with_companion ? "with" : "without";
        figures.set("companion.ack_us_per_message." + variant, cost.ack_us_per_message);
        figures.set("companion.follower_cpu_us." + variant, cost.follower_cpu_us_per_message);
        std::printf("%-18s %22.2f %24.2f\n", (variant + " companion").c_str(), cost.ack_us_per_message.value_or(NAN),
                    cost.follower_cpu_us_per_message.value_or(NAN));
    }
    figures.set("companion_ratio.ack", ratio(figures.get("companion.ack_us_per_message.with"),
                                             figures.get("companion.ack_us_per_message.without")));
    figures.set("companion_ratio.follower_cpu", ratio(figures.get("companion.follower_cpu_us.with"),
                                                      figures.get("companion.follower_cpu_us.without")));
    std::printf("with/without: write->ack %.2f, follower CPU %.2f\n",
                figures.get("companion_ratio.ack").value_or(NAN), figures.get("companion_ratio.follower_cpu").value_or(NAN));
}

}  // namespace moxel_bench
