#pragma once

#include "common/AfterDatagram.h"
#include "common/LogSink.h"
#include "discovery/Discovery.h"
#include "discovery/EndpointFacts.h"
#include "moxel/Types.h"
#include "pubsub/DeliveryLedger.h"
#include "pubsub/DeliveryLoop.h"
#include "pubsub/EndpointQos.h"
#include "pubsub/ReaderSet.h"
#include "pubsub/ReaderSlot.h"
#include "pubsub/ReplayRule.h"
#include "pubsub/SubscriptionDiagnostics.h"
#include "wire/WireType.h"

#include <BusMessage.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fastdds/dds/core/LoanableSequence.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>

namespace moxel::detail {

/// One subscription: what its readers take, judged and put in order, and
/// handed to the caller's `on_message` on its delivery thread.
///
/// One received message, hop by hop: Fast DDS's receive thread reassembles
/// the sample, the bus filter (or DDS-SQL) lets it into a reader's history,
/// Fast DDS calls on_data_available on that thread, which takes what the
/// readers hold (WireType has read each sample exactly) and hands each copy
/// to the ledger, which decides which copy of which writer's message goes
/// on, in what order; what goes on is judged (malformed, stale replay),
/// staged and queued in one go, and the DeliveryLoop's thread calls
/// `on_message`. Every message taken is delivered or dropped for a counted
/// reason, and the first drop of each reason per writer is logged.
///
/// Its readers are on one participant of the client; while another takes
/// over, on two. The incoming participant's readers (add_incoming_readers)
/// take beside the current ones into the same ledger, which holds what they
/// bring until the current readers bring it too (and drops it as a
/// duplicate then: they replay what the writers retained), or delivers it
/// when a writer is one that only the incoming participant knows. At the
/// hand-over the current readers go quiet, the delivery thread takes what
/// they still hold, and the incoming readers take their place: no message
/// is lost or delivered twice, the callback keeps its thread, the counts go on.
///
/// Threads: the constructor's and the destructor's; Fast DDS's receive and
/// discovery threads (the listener, `writer_discovered`); the delivery
/// thread (companions, held copies, departures, the hand-over, the
/// callback); the client's thread that takes over the participant
/// (add_incoming_readers, hand_over_to_incoming_readers,
/// drop_readers_left_behind). Taking is one thread at a time (take_mutex_),
/// so the queue keeps each writer's order; the delivery thread never waits
/// for take_mutex_ under a reader's lock, and Fast DDS's threads only try it.
///
/// In the latency mode (moxel::Delivery::receive_thread) the callback runs
/// where the messages are taken, under take_mutex_, with no queue between:
/// a receive thread takes and delivers once Fast DDS has finished with its
/// datagram (AfterDatagram), holding none of Fast DDS's locks; what comes
/// any other way (a publish of this process, a callback already running on
/// the thread, a transport without the hook) the delivery thread takes and
/// delivers. Every such callback runs as a CallbackContext::LatencyCallback.
class Subscription final
{
public:
    Subscription(eprosima::fastdds::dds::Subscriber* subscriber,
                 eprosima::fastdds::dds::TopicDescription* description, std::string topic_name,
                 moxel::MessageFunction on_message, moxel::WireSampleFunction on_wire_sample,
                 std::shared_ptr<Discovery> discovery, const LogSink& log,
                 moxel::Delivery delivery = moxel::Delivery::delivery_thread);
    ~Subscription();

    /// Ends taking and delivering for good: no listener call or callback
    /// runs once it returns, the readers stay. The destructor does it too.
    void stop_delivery();

    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    const std::string& topic() const { return topic_name_; }

    /// What the subscription did with what it took, so far.
    moxel::SubscriptionCounts counts() const;

    /// Whether the caller is this subscription's delivery thread.
    bool on_delivery_thread() const { return loop_.on_thread(); }

    /// Readers on the participant that takes over (its `subscriber`, and the
    /// topic or filtered topic `description` there), beside the current
    /// ones. Throws std::runtime_error when Fast DDS refuses the reader.
    void add_incoming_readers(eprosima::fastdds::dds::Subscriber* subscriber,
                              eprosima::fastdds::dds::TopicDescription* description,
                              std::shared_ptr<Discovery> discovery);

    /// Whether the incoming readers have matched every writer on the topic
    /// that the incoming participant's discovery announced and that they
    /// can match; true when there are none.
    bool incoming_readers_caught_up() const;

    /// The incoming readers take over: the current ones go quiet, and once
    /// the delivery thread has taken what they held, the incoming ones are
    /// the subscription's readers. Returns then (it waits for a callback
    /// under way), or when the subscription stops.
    void hand_over_to_incoming_readers();

    /// Deletes the readers that handed over, or the incoming ones where no
    /// hand-over came (the take-over was given up): what is left on the
    /// participant that goes.
    void drop_readers_left_behind();

private:
    using SystemTime = std::chrono::system_clock::time_point;
    using GUID_t = eprosima::fastrtps::rtps::GUID_t;
    struct Generation;

    /// A message as one of the readers took it.
    struct Taken
    {
        BusMessage message;
        /// What is wrong with its bytes ("" when nothing).
        std::string fault;
        /// Its bytes, when the subscription keeps them.
        std::vector<uint8_t> wire;
        SystemTime arrived;
        SystemTime published;
    };
    using Ledger = DeliveryLedger<GUID_t, Taken, ReaderSlot>;
    /// What the ledger decides, turned into deliveries, drops and log lines.
    struct LedgerSink
    {
        Subscription& subscription;
        void deliver(const GUID_t& writer, uint64_t sequence, Taken&& taken, SystemTime first_arrival);
        void drop(const GUID_t& writer, uint64_t sequence, DropReason reason, Taken&& taken);
        void rerouted(const GUID_t& writer, ReaderSlot reader);
    };

    /// What a receive thread runs after its datagram in the latency mode:
    /// takes and delivers. Emptied when the deliveries end, and held while it
    /// runs, so that none runs after.
    struct AfterDatagramDelivery final : AfterDatagram::Task
    {
        std::mutex mutex;
        Subscription* subscription = nullptr;
        void run() override;
    };

    // What Fast DDS and discovery tell each generation of readers.
    void data_available();
    void writer_discovered(Generation& generation, const GUID_t& writer, const EndpointFacts& facts);
    void subscription_matched(Generation& generation, eprosima::fastdds::dds::DataReader* reader,
                              const eprosima::fastdds::dds::SubscriptionMatchedStatus& info);
    void sample_lost(Generation& generation, eprosima::fastdds::dds::DataReader* reader,
                     const eprosima::fastdds::dds::SampleLostStatus& status);

    // The delivery thread's chores around each round of deliveries.
    void prepare_round();
    bool after_round();
    void deliver(StagedMessage& message);
    void deliver_wire_sample(StagedMessage& message);

    /// Takes what every reader holds while the queue has room; sets backlog_
    /// when a reader may still hold samples.
    void take_available();
    void take_available_locked();  // take_mutex_ held
    /// Takes from one reader while the queue has room; true when it took all there was.
    bool take_from(Generation& generation, ReaderRole role);
    /// Gives the ledger the routes that discovery set since the last look.
    void refresh_routes();
    /// Queues what the ledger delivered (in the latency mode: delivers it
    /// here), and tells the loop when a held copy is due; how many more the
    /// queue takes now.
    int32_t queue_staged();
    /// The latency mode's delivery of what is staged, on the taking thread.
    void deliver_staged();
    void release_due_copies();
    /// Lets the ledger forget the writers that left, once their last messages are in.
    void forget_departed_writers();
    /// Counts a drop, and logs the first of its reason for the writer
    /// (`fault`: what is wrong with a malformed message).
    void record_drop(const GUID_t& writer, uint64_t sequence, DropReason reason, const std::string& fault);
    /// Drops a message that is malformed or a stale replay; stages any other
    /// for the delivery thread (moved from).
    void judge_and_stage(const GUID_t& writer, uint64_t sequence, BusMessage& message, std::vector<uint8_t>& wire,
                         const std::string& fault, SystemTime arrived, SystemTime published,
                         SystemTime first_arrival);

    /// The reader of `generation` that delivers `writer`: from its
    /// announced QoS; the transient-local one for a writer that discovery
    /// did not announce, such as one of this participant.
    ReaderRole route_of(const Generation& generation, const GUID_t& writer) const;

    /// On the delivery thread, once a hand-over is asked for: takes what the
    /// quiet readers hold and, once they are empty, lets the incoming ones
    /// take over. False while the queue has no room for all of it yet.
    bool try_hand_over();
    /// The current discovery, for log lines written later (the generation
    /// may be gone by then); take_mutex_ held.
    std::shared_ptr<Discovery> current_discovery_locked() const;
    /// The discovery that knows the member of `writer` best, for its
    /// sender check; take_mutex_ held.
    Discovery& discovery_of_locked(const GUID_t& writer) const;

    std::string topic_name_;
    // One of the two is set.
    moxel::MessageFunction on_message_;
    moxel::WireSampleFunction on_wire_sample_;
    /// What on_wire_sample_ gets; it keeps its buffers from message to message.
    WireSample wire_sample_;
    const LogSink& log_;
    const ReplayRule replay_rule_{std::chrono::system_clock::now(), late_joiner_window};
    /// Whether messages are checked against their writers' certificates.
    const bool check_senders_;
    /// The latency mode: callbacks run where the messages are taken.
    const bool on_taking_thread_;
    std::shared_ptr<AfterDatagramDelivery> after_datagram_;
    /// Set once the delivery thread runs: the latency mode delivers on
    /// receive threads from then on.
    std::atomic<bool> started_{false};
    /// Set when the deliveries end: no callback starts after it.
    std::atomic<bool> delivery_ended_{false};

    // Taking, one thread at a time: the ledger, the drop log, the staged messages.
    std::mutex take_mutex_;
    Ledger ledger_;
    std::map<GUID_t, std::array<uint64_t, drop_reason_count>> drops_by_writer_;
    MessageBatch staged_;
    /// What a take reads into: as many as one take asks for at most.
    eprosima::fastdds::dds::LoanableSequence<ReceivedMessage> taken_samples_{max_samples_per_take};
    eprosima::fastdds::dds::SampleInfoSeq taken_infos_{max_samples_per_take};
    /// Set when a take stopped at a full queue: the readers may hold more.
    std::atomic<bool> backlog_{false};

    // Guards the routes of every generation.
    mutable std::mutex routes_mutex_;
    /// Bumped when discovery sets a route, for the taker to pass it to the ledger.
    std::atomic<uint64_t> routes_changed_{0};
    uint64_t routes_seen_ = 0;  // take_mutex_

    // Guards the matched counts of every generation.
    mutable std::mutex writers_mutex_;
    std::atomic<bool> departures_{false};

    // Written by one thread at a time (taken_ and dropped_ under take_mutex_,
    // delivered_ by the delivery thread, or under take_mutex_ in the latency
    // mode), read by any.
    std::atomic<uint64_t> taken_{0};
    std::atomic<uint64_t> delivered_{0};
    std::array<std::atomic<uint64_t>, drop_reason_count> dropped_{};

    /// The readers: the current generation, and the incoming one while a
    /// participant takes over. Changed under generations_mutex_ and every
    /// lock above (taking, routes, matches) together, so that each of them
    /// alone is enough to read them; the delivery thread also holds
    /// generations_mutex_ while it creates companions.
    mutable std::mutex generations_mutex_;
    std::unique_ptr<Generation> current_;
    std::unique_ptr<Generation> incoming_;
    /// The readers that handed over (or the incoming ones given up), for
    /// drop_readers_left_behind.
    std::unique_ptr<Generation> left_behind_;
    /// Set by hand_over_to_incoming_readers for the delivery thread, which
    /// clears it once the incoming readers took over.
    std::atomic<bool> hand_over_asked_{false};
    std::mutex hand_over_mutex_;
    std::condition_variable handed_over_;

    DeliveryLoop loop_;
};

}  // namespace moxel::detail
