#pragma once

#include "moxel/detail/DeliveryLedger.h"
#include "discovery/Discovery.h"
#include "discovery/EndpointFacts.h"
#include "moxel/detail/ReplayRule.h"
#include "moxel/Moxel.h"
#include "moxel/detail/EndpointQos.h"
#include "moxel/detail/LogSink.h"

#include <BusMessage.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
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
/// it for its life. Which copy of a writer's message is delivered and which
/// is dropped as a duplicate is the DeliveryLedger's rule; stale replays are
/// the ReplayRule's; every message taken is delivered or dropped for a
/// counted reason, and the first drop of each reason per writer is logged.
///
/// Delivery runs on a thread of its own so that a slow callback holds up
/// only this subscription, never Fast DDS's receive threads. Those threads
/// take the samples (in the readers' listener) into a bounded queue, which
/// the delivery thread empties: a second thread taking from a reader fights
/// the receive thread for the reader's lock at every sample and halved long
/// flows. When the queue is full, samples stay in the readers, whose bounded
/// histories then make the publishers wait; the delivery thread takes them
/// once it has made room. Companions are created on that thread too, never
/// on Fast DDS's, and the subscription's log lines are written from it.
class Subscription final : public eprosima::fastdds::dds::DataReaderListener, private WriterObserver
{
public:
    Subscription(eprosima::fastdds::dds::Subscriber* subscriber,
                 eprosima::fastdds::dds::TopicDescription* description, std::string topic_name,
                 Moxel::MessageFunction on_message, Discovery& discovery, const LogSink& log);
    ~Subscription() override;

    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    const std::string& topic() const { return topic_name_; }

    /// Whether the caller is this subscription's delivery thread.
    bool on_delivery_thread() const { return std::this_thread::get_id() == delivery_.get_id(); }

    /// What the subscription did with what it took, so far.
    Moxel::SubscriptionCounts counts() const;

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

    /// A message as one of the readers took it.
    struct Taken
    {
        BusMessage message;
        /// What is wrong with its bytes ("" when nothing).
        std::string fault;
        SystemTime arrived;
        SystemTime published;
    };
    using Ledger = DeliveryLedger<GUID_t, Taken>;
    /// What the ledger decides, turned into deliveries, drops and log lines.
    struct LedgerSink
    {
        Subscription& subscription;
        void deliver(const GUID_t& writer, uint64_t sequence, Taken&& taken, SystemTime first_arrival);
        void drop(const GUID_t& writer, uint64_t sequence, DropReason reason, Taken&& taken);
        void rerouted(const GUID_t& writer, ReaderRole role);
    };

    void writer_discovered(const GUID_t& writer, const EndpointFacts& facts) override;

    /// Wakes the delivery thread: data came, or a companion is wanted.
    void wake();
    void deliver_until_stopped();
    /// Waits until data or work is pending, the subscription stops, or a held copy is due.
    void wait_for_work();
    /// Whether data or work became pending (or the subscription stops) within `window`.
    bool work_came_within(std::chrono::microseconds window) const;
    void create_wanted_companions();
    /// Hands what is queued to the callback, in order, after the log lines that came before it.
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
    /// Delivers what the ledger held long enough.
    void release_due_copies();
    /// Lets the ledger forget the writers that left, once their last messages are in.
    void forget_departed_writers();
    /// Counts a drop, and logs the first of its reason for the writer.
    void record_drop(const GUID_t& writer, uint64_t sequence, DropReason reason, const Taken& taken);
    /// A log line made and written later by the delivery thread: never under
    /// a reader's lock or discovery's (it may name a writer's owner).
    void defer_log(std::function<std::string()> make_line);
    /// Gives the ledger the routes that discovery set since the last look.
    void refresh_routes();
    /// Moves what the ledger delivered into the queue, and notes when a held copy is due.
    void queue_staged();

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
    const ReplayRule replay_rule_{std::chrono::system_clock::now(), late_joiner_window};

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

    // One taker at a time, so that the queue keeps each writer's order. Never
    // waited for under a reader's lock (see on_data_available). Guards the
    // ledger, the drop log and what the ledger delivers before it is queued.
    std::mutex take_mutex_;
    Ledger ledger_;
    /// Per writer, how many drops of each reason so far (the first is logged).
    std::map<GUID_t, std::array<uint64_t, drop_reason_count>> drops_by_writer_;
    std::vector<BusMessage> staged_;
    /// When the ledger next has a held copy due, in steady-clock nanoseconds; 0: none.
    std::atomic<int64_t> hold_due_ns_{0};

    mutable std::mutex queue_mutex_;  // guards the members below
    std::vector<BusMessage> queue_;
    /// What the delivery thread hands on; swapped with queue_, so that both
    /// keep their room and a busy flow allocates no queue storage.
    std::vector<BusMessage> delivering_;
    std::size_t queued_bytes_ = 0;
    std::vector<std::function<std::string()>> deferred_log_;
    /// Set when a take stopped at a full queue: the readers may hold more.
    std::atomic<bool> backlog_{false};

    mutable std::mutex routes_mutex_;  // guards routes_ and incompatible_counts_
    std::map<GUID_t, ReaderRole> routes_;
    std::array<std::map<uint32_t, uint32_t>, reader_role_count> incompatible_counts_;
    /// Bumped when discovery sets a route, for the taker to pass it to the ledger.
    std::atomic<uint64_t> routes_changed_{0};
    uint64_t routes_seen_ = 0;  // take_mutex_

    // Per writer, on how many of this subscription's readers it is matched.
    std::mutex writers_mutex_;
    std::map<GUID_t, int> matched_readers_;
    std::atomic<bool> departures_{false};

    // What the subscription did with what it took.
    std::atomic<uint64_t> taken_{0};
    std::atomic<uint64_t> delivered_{0};
    std::array<std::atomic<uint64_t>, drop_reason_count> dropped_{};

    std::thread delivery_;
};

}  // namespace moxel::detail
