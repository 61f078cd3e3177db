#pragma once

#include "Discovery.h"
#include "EndpointFacts.h"
#include "moxel/Moxel.h"
#include "moxel/detail/EndpointQos.h"
#include "moxel/detail/LogSink.h"

#include <BusMessage.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/TopicDescription.hpp>

namespace moxel::detail {

/// How long a subscription's delivery thread keeps looking for more data
/// (yielding its CPU between looks) before it sleeps.
constexpr std::chrono::microseconds wake_spin{200};

/// One subscription: its readers and the thread that hands their messages,
/// in order, to the caller's `on_message`.
///
/// Its own reader is reliable and transient-local, which every Moxel writer
/// matches. DDS matches no volatile writer with it and no best-effort one,
/// so when discovery shows such a writer on the topic the subscription adds
/// a companion reader that can match it (volatile, or best effort) and keeps
/// it for its life. Each writer is delivered through the one reader that its
/// announced QoS calls for; what it sends to the others is taken and dropped,
/// so no message comes twice.
///
/// Delivery runs on a thread of its own so that a slow callback holds up
/// only this subscription, never Fast DDS's receive threads. Those threads
/// take the samples (in the readers' listener) into a bounded queue, which
/// the delivery thread empties: a second thread taking from a reader fights
/// the receive thread for the reader's lock at every sample and halved long
/// flows. When the queue is full, samples stay in the readers, whose bounded
/// histories then make the publishers wait; the delivery thread takes them
/// once it has made room. Companions are created on that thread too, never
/// on Fast DDS's.
class Subscription final : public eprosima::fastdds::dds::DataReaderListener, private WriterObserver
{
public:
    Subscription(eprosima::fastdds::dds::Subscriber* subscriber,
                 eprosima::fastdds::dds::TopicDescription* description, std::string topic_name,
                 Moxel::MessageFunction on_message, Discovery& discovery, const LogSink& log);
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
    using GUID_t = eprosima::fastrtps::rtps::GUID_t;

    void writer_discovered(const GUID_t& writer, const EndpointFacts& facts) override;

    /// Wakes the delivery thread: data came, or a companion is wanted.
    void wake();
    void deliver_until_stopped();
    /// Whether data or work became pending (or the subscription stops) within `window`.
    bool work_came_within(std::chrono::microseconds window) const;
    void create_wanted_companions();
    /// Hands what is queued to the callback, in order.
    void deliver_queued();
    /// Takes what every reader holds into the queue while it has room; sets
    /// backlog_ when a reader may still hold samples.
    void take_available();
    void take_available_locked();  // take_mutex_ held
    /// Takes what `role`'s reader holds into the queue while it has room.
    void take_from(ReaderRole role);
    /// How many samples the queue takes now (0: full).
    int32_t queue_room() const;
    /// Hands one message to the callback; what the callback throws is logged.
    void deliver(BusMessage& sample);
    /// Whether `info`, a sample of `writer`, is a stale retained one.
    bool is_stale(const GUID_t& writer, const eprosima::fastdds::dds::SampleInfo& info);
    /// When the first message of `writer` arrived here (`arrived`, for its first).
    SystemTime first_arrival_from(const GUID_t& writer, SystemTime arrived);
    void forget_departed_writers();

    /// The reader that delivers `writer`: from its announced QoS; Moxel's
    /// own (transient-local) for a writer that discovery did not announce,
    /// such as one of this participant.
    ReaderRole route_of(const GUID_t& writer) const;
    ReaderRole role_of(const eprosima::fastdds::dds::DataReader* reader) const;
    /// Whether the reader that `writer` is routed to exists (or is about to)
    /// and can match it.
    bool served(const EndpointFacts& writer) const;

    eprosima::fastdds::dds::Subscriber* subscriber_;
    eprosima::fastdds::dds::TopicDescription* description_;
    std::string topic_name_;
    Moxel::MessageFunction on_message_;
    Discovery& discovery_;
    const LogSink& log_;
    // Retained messages older than this are stale: published more than the
    // late-joiner window before this subscription existed.
    const SystemTime oldest_accepted_ = std::chrono::system_clock::now() - late_joiner_window;

    // Written only by the constructor and the delivery thread, before the
    // reader exists to anyone else; read by Fast DDS's threads afterwards.
    std::array<std::atomic<eprosima::fastdds::dds::DataReader*>, reader_role_count> readers_{};
    std::array<EndpointFacts, reader_role_count> reader_facts_;
    std::array<std::atomic<bool>, reader_role_count> wanted_{};

    std::mutex wake_mutex_;
    std::condition_variable wake_;
    std::atomic<bool> work_pending_{false};
    /// Set under wake_mutex_ while the delivery thread sleeps on wake_.
    std::atomic<bool> sleeping_{false};
    std::atomic<bool> stopping_{false};

    // One taker at a time, so that the queue keeps each reader's order. Never
    // waited for under a reader's lock (see on_data_available).
    std::mutex take_mutex_;
    mutable std::mutex queue_mutex_;  // guards queue_ and queued_bytes_
    std::vector<BusMessage> queue_;
    /// What the delivery thread hands on; swapped with queue_, so that both
    /// keep their room and a busy flow allocates no queue storage.
    std::vector<BusMessage> delivering_;
    std::size_t queued_bytes_ = 0;
    /// Set when a take stopped at a full queue: the readers may hold more.
    std::atomic<bool> backlog_{false};

    mutable std::mutex routes_mutex_;  // guards routes_ and incompatible_counts_
    std::map<GUID_t, ReaderRole> routes_;
    std::array<std::map<uint32_t, uint32_t>, reader_role_count> incompatible_counts_;

    // Per writer, when its first message arrived here (this host's clock),
    // and on how many of this subscription's readers it is matched.
    std::mutex writers_mutex_;
    struct WriterState
    {
        std::optional<SystemTime> first_arrival;
        int matched_readers = 0;
    };
    std::map<GUID_t, WriterState> writers_;

    std::thread delivery_;
};

}  // namespace moxel::detail
