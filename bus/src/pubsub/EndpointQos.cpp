#include "pubsub/EndpointQos.h"

#include "common/DdsTime.h"
#include "common/UserData.h"

namespace moxel::detail {
namespace {

using namespace eprosima::fastdds::dds;

constexpr int32_t initially_allocated = 32;
constexpr int32_t max_matched_endpoints = 1024;
// Fast DDS's default of 0 restarts a per-reader timer that fires at once
// after every sample sent, waking the event thread, which then takes the
// writer's lock: a third of a round trip. The cost of a longer window: a
// negative acknowledgment that comes within it of the last send is ignored,
// so a writer that never pauses that long repairs no loss until it does
// (10 ms starved paced flows under 5 % loss; 1 ms repaired them as fast as 0).
constexpr std::chrono::microseconds nack_suppression{1000};

template <typename Qos>
void announce(Qos& qos, const char* role)
{
    const std::string text = moxel_user_data(role, history_depth);
    qos.user_data().data_vec(std::vector<eprosima::fastrtps::rtps::octet>(text.begin(), text.end()));
}

template <typename Qos>
void apply_common(Qos& qos)
{
    qos.reliability().kind = RELIABLE_RELIABILITY_QOS;
    qos.durability().kind = TRANSIENT_LOCAL_DURABILITY_QOS;
    qos.history().kind = KEEP_ALL_HISTORY_QOS;
    qos.history().depth = history_depth;
    qos.resource_limits().max_samples = history_depth;
    qos.resource_limits().max_instances = 1;
    qos.resource_limits().max_samples_per_instance = history_depth;
    qos.resource_limits().allocated_samples = initially_allocated;
    // Samples grow to the largest payload seen and their buffers are reused.
    qos.endpoint().history_memory_policy = eprosima::fastrtps::rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
}

}  // namespace

DataWriterQos writer_qos(uint16_t blocking_ms)
{
    DataWriterQos qos;
    apply_common(qos);
    qos.reliability().max_blocking_time = to_duration(std::chrono::milliseconds(blocking_ms));
    // Fast DDS's 3 s heartbeat left a full history waiting that long for the
    // acknowledgments that free it.
    qos.reliable_writer_qos().times.heartbeatPeriod = to_duration(std::chrono::milliseconds(100));
    qos.reliable_writer_qos().times.nackSupressionDuration = to_duration(nack_suppression);
    // No writer-side filtering: Fast DDS 2.9.1 races when a filtered reader
    // leaves while the writer evaluates its filter; readers filter instead.
    qos.writer_resource_limits().reader_filters_allocation.initial = 0;
    qos.writer_resource_limits().reader_filters_allocation.maximum = 0;
    qos.writer_resource_limits().matched_subscriber_allocation.maximum = max_matched_endpoints;
    announce(qos, "publication");
    return qos;
}

DataReaderQos reader_qos()
{
    DataReaderQos qos;
    apply_common(qos);
    // Each sample gets a buffer of its own size, freed when it is taken: a
    // fragment that claims a sample of 4 GiB then reserves address space that
    // nothing touches. Both pools that keep buffers grow a kept one to a new
    // sample's claimed size with realloc and zero the rest (Fast DDS 2.9.1's
    // PayloadNode::resize): with the reallocating pool, and with the reusable
    // one once any sample had been taken, one such fragment from a matched
    // writer grew the process by 4 GiB for good and spun while it zeroed it.
    // (Fast DDS drops empty changes in the dynamic pools; a user sample is
    // never empty.)
    qos.endpoint().history_memory_policy = eprosima::fastrtps::rtps::DYNAMIC_RESERVE_MEMORY_MODE;
    qos.reader_resource_limits().matched_publisher_allocation.maximum = max_matched_endpoints;
    // A take may return as many as the subscription's queue takes at once
    // (Fast DDS's default is 32): a take that returns fewer than asked for
    // then means the reader is empty.
    qos.reader_resource_limits().max_samples_per_read = max_samples_per_take;
    announce(qos, "subscription");
    return qos;
}

DataReaderQos companion_reader_qos(bool best_effort)
{
    DataReaderQos qos = reader_qos();
    qos.durability().kind = VOLATILE_DURABILITY_QOS;
    if (best_effort)
    {
        qos.reliability().kind = BEST_EFFORT_RELIABILITY_QOS;
    }
    announce(qos, companion_role);
    return qos;
}

}  // namespace moxel::detail
