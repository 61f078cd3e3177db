#pragma once

#include "Discovery.h"
#include "moxel/detail/LogSink.h"
#include "moxel/Moxel.h"

#include <BusMessage.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/TopicDescription.hpp>

namespace moxel::detail {

/// How long a subscription's delivery thread keeps looking for more data
/// (yielding its CPU between looks) before it sleeps.
constexpr std::chrono::microseconds wake_spin{200};

/// One subscription: a DataReader and the thread that hands its messages,
/// in order, to the caller's `on_message`.
///
/// Delivery runs on a thread of its own so that a slow callback holds up
/// only this subscription, never Fast DDS's receive threads; the reader's
/// bounded history then makes the publishers wait.
class Subscription final : public eprosima::fastdds::dds::DataReaderListener
{
public:
    Subscription(eprosima::fastdds::dds::Subscriber* subscriber,
                 eprosima::fastdds::dds::TopicDescription* description, std::string topic_name,
                 Moxel::MessageFunction on_message, const Discovery& discovery, const LogSink& log);
    ~Subscription() override;

    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    void on_data_available(eprosima::fastdds::dds::DataReader* reader) override;
    void on_subscription_matched(eprosima::fastdds::dds::DataReader* reader,
                                 const eprosima::fastdds::dds::SubscriptionMatchedStatus& info) override;
    void on_requested_incompatible_qos(eprosima::fastdds::dds::DataReader* reader,
                                       const eprosima::fastdds::dds::RequestedIncompatibleQosStatus& status) override;
    void on_sample_lost(eprosima::fastdds::dds::DataReader* reader,
                        const eprosima::fastdds::dds::SampleLostStatus& status) override;

private:
    using SystemTime = std::chrono::system_clock::time_point;

    void deliver_until_stopped();
    /// Hands one message to the callback; what the callback throws is logged.
    void deliver(BusMessage& sample);
    /// Whether data became pending (or the subscription stops) within `window`.
    bool data_came_within(std::chrono::microseconds window) const;
    void deliver_available();
    bool is_stale(const eprosima::fastdds::dds::SampleInfo& info);
    SystemTime oldest_accepted_from(const eprosima::fastrtps::rtps::GUID_t& writer);
    void forget_departed_writers();

    eprosima::fastdds::dds::Subscriber* subscriber_;
    std::string topic_name_;
    Moxel::MessageFunction on_message_;
    const Discovery& discovery_;
    const LogSink& log_;
    eprosima::fastdds::dds::DataReader* reader_ = nullptr;

    std::mutex wake_mutex_;
    std::condition_variable wake_;
    std::atomic<bool> data_pending_{false};
    std::atomic<bool> stopping_{false};

    // Per writer, the source time before which its retained messages are
    // stale for this subscription: a little before the writer was first seen.
    std::mutex writers_mutex_;
    struct WriterState
    {
        SystemTime oldest_accepted;
        bool matched = true;
    };
    std::map<eprosima::fastrtps::rtps::GUID_t, WriterState> writers_;

    std::thread delivery_;
};

}  // namespace moxel::detail
