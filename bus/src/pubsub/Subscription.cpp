#include "pubsub/Subscription.h"

#include "pubsub/CallbackContext.h"
#include "wire/WireType.h"

#include <algorithm>

#include <fastdds/dds/core/LoanableSequence.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/rtps/common/InstanceHandle.h>

namespace moxel::detail {
namespace {

using namespace eprosima::fastdds::dds;
using eprosima::fastrtps::types::ReturnCode_t;

std::chrono::system_clock::time_point to_system_time(const eprosima::fastrtps::rtps::Time_t& time)
{
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::nanoseconds(time.to_ns())));
}

int64_t nanoseconds_of(std::chrono::system_clock::time_point time)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

SampleStamp stamp_of(const eprosima::fastrtps::rtps::GUID_t& writer, uint64_t sequence,
                     std::chrono::system_clock::time_point arrived, std::chrono::system_clock::time_point published)
{
    SampleStamp stamp;
    stamp.source_time_ns = nanoseconds_of(published);
    stamp.reception_time_ns = nanoseconds_of(arrived);
    std::copy(std::begin(writer.guidPrefix.value), std::end(writer.guidPrefix.value), stamp.writer.begin());
    std::copy(std::begin(writer.entityId.value), std::end(writer.entityId.value), stamp.writer.begin() + 12);
    stamp.sequence = sequence;
    return stamp;
}

/// One more in a counter that one thread at a time writes (the taker under
/// take_mutex_, or the delivery thread) and any thread reads: a plain store,
/// not a locked read-modify-write per message.
void count_one(std::atomic<uint64_t>& counter)
{
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

}  // namespace

Subscription::Subscription(Subscriber* subscriber, TopicDescription* description, std::string topic_name,
                           moxel::MessageFunction on_message, moxel::WireSampleFunction on_wire_sample,
                           Discovery& discovery, const LogSink& log, moxel::Delivery delivery)
    : topic_name_(std::move(topic_name))
    , on_message_(std::move(on_message))
    , on_wire_sample_(std::move(on_wire_sample))
    , discovery_(discovery)
    , log_(log)
    , check_senders_(discovery.security().watching())
    , on_taking_thread_(delivery == moxel::Delivery::receive_thread)
    , after_datagram_(std::make_shared<AfterDatagramDelivery>())
    , loop_({[this](StagedMessage& message) { deliver(message); }, [this] { prepare_round(); },
             [this] { return after_round(); }},
            log)
    , readers_(subscriber, description, topic_name_, this, log)
    , diagnostics_(topic_name_, discovery, readers_, log)
{
    // Everything the listener uses exists now: from here on Fast DDS calls it.
    readers_.enable();
    // Writers already known are told at once; a volatile or best-effort one
    // asks for its companion before the delivery thread runs.
    discovery_.add_writer_observer(topic_name_, this);
    after_datagram_->subscription = this;
    // Started only now: what arrived meanwhile is already queued or pending.
    loop_.start();
    started_ = true;
}

Subscription::~Subscription()
{
    stop_delivery();
}

void Subscription::stop_delivery()
{
    discovery_.remove_writer_observer(this);
    readers_.silence();
    {
        // Waits for a receive thread's deliveries under way.
        std::lock_guard<std::mutex> lock(after_datagram_->mutex);
        after_datagram_->subscription = nullptr;
    }
    delivery_ended_ = true;
    loop_.stop();
}

void Subscription::AfterDatagramDelivery::run()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (subscription != nullptr)
    {
        subscription->take_available();
    }
}

void Subscription::writer_discovered(const GUID_t& writer, const EndpointFacts& facts)
{
    const ReaderRole role = role_for(facts);
    {
        std::lock_guard<std::mutex> lock(routes_mutex_);
        routes_[writer] = role;
    }
    ++routes_changed_;
    if (auto line = diagnostics_.unreachable(writer, facts, role))
    {
        loop_.defer_log(std::move(*line));
    }
    if (role != ReaderRole::transient_local && readers_.want(role))
    {
        loop_.wake();
    }
}

moxel::SubscriptionCounts Subscription::counts() const
{
    // Delivered and dropped before taken: a message is taken before it is
    // either, so pending never comes out below zero.
    moxel::SubscriptionCounts counts;
    counts.delivered = delivered_;
    counts.stale_replay = dropped_[static_cast<std::size_t>(DropReason::stale_replay)];
    counts.duplicate = dropped_[static_cast<std::size_t>(DropReason::duplicate)];
    counts.out_of_order = dropped_[static_cast<std::size_t>(DropReason::out_of_order)];
    counts.malformed = dropped_[static_cast<std::size_t>(DropReason::malformed)];
    counts.taken = taken_;
    counts.pending = counts.taken - counts.delivered - counts.dropped();
    return counts;
}

void Subscription::on_data_available(DataReader*)
{
    if (on_taking_thread_)
    {
        // Under the reader's lock nothing is taken: a receive thread takes
        // and delivers once its datagram is done with, and the delivery
        // thread takes what comes any other way.
        if (started_ && AfterDatagram::inside() && CallbackContext::may_deliver_here())
        {
            AfterDatagram::defer(after_datagram_);
            return;
        }
        backlog_ = true;
        loop_.wake();
        return;
    }
    // Fast DDS calls this holding the reader's lock, and the delivery thread
    // takes that lock while it holds take_mutex_: so here only try, and
    // leave the samples to the delivery thread when it is taking anyway.
    std::unique_lock<std::mutex> lock(take_mutex_, std::try_to_lock);
    if (lock.owns_lock())
    {
        // What it queues wakes the delivery thread.
        take_available_locked();
        return;
    }
    backlog_ = true;
    loop_.wake();
}

void Subscription::prepare_round()
{
    readers_.create_wanted();
    release_due_copies();
}

bool Subscription::after_round()
{
    if (backlog_)
    {
        // Samples left in the readers bring no new data-available call.
        take_available();
        return true;
    }
    if (departures_)
    {
        forget_departed_writers();
    }
    return false;
}

void Subscription::take_available()
{
    std::lock_guard<std::mutex> lock(take_mutex_);
    take_available_locked();
}

void Subscription::take_available_locked()
{
    // Cleared before the readers are looked at: whatever set it earlier is
    // taken below.
    backlog_ = false;
    for (const ReaderRole role : all_reader_roles)
    {
        take_from(role);
    }
}

void Subscription::refresh_routes()
{
    const uint64_t changed = routes_changed_;
    if (changed == routes_seen_)
    {
        return;
    }
    routes_seen_ = changed;
    std::lock_guard<std::mutex> lock(routes_mutex_);
    for (const auto& [writer, role] : routes_)
    {
        ledger_.prefer(writer, role);
    }
}

void Subscription::take_from(ReaderRole role)
{
    DataReader* reader = readers_.reader(role);
    if (reader == nullptr)
    {
        return;
    }
    LedgerSink sink{*this};
    int32_t room = loop_.room();
    while (!loop_.stopping())
    {
        if (room == 0)
        {
            backlog_ = true;
            return;
        }
        // Read into the subscription's own samples, which keep their buffers
        // from take to take (a loan costs more per sample, and its samples
        // start empty).
        // (Fast DDS 2.9.1 adds what it takes after a sequence's length.)
        LoanableSequence<ReceivedMessage>& samples = taken_samples_;
        SampleInfoSeq& infos = taken_infos_;
        samples.length(0);
        infos.length(0);
        if (reader->take(samples, infos, room) != ReturnCode_t::RETCODE_OK)
        {
            return;
        }
        // Fewer than asked for: the reader had no more. What comes after this
        // take finds take_mutex_ held, sets backlog_, and is taken later.
        const bool drained = samples.length() < room;
        refresh_routes();
        const auto now = std::chrono::steady_clock::now();
        for (LoanableCollection::size_type i = 0; i < samples.length(); ++i)
        {
            // Disposals and unregistrations (a writer of another
            // implementation leaving) carry no data and are no messages.
            const SampleInfo& info = infos[i];
            if (!info.valid_data)
            {
                continue;
            }
            count_one(taken_);
            ReceivedMessage& sample = samples[i];
            const GUID_t& writer = info.sample_identity.writer_guid();
            const uint64_t sequence = info.sample_identity.sequence_number().to64long();
            const SystemTime arrived = to_system_time(info.reception_timestamp);
            const auto verdict = ledger_.arrive(writer, role, sequence, arrived, sample.data().size(), now, sink, [&] {
                return Taken{std::move(static_cast<BusMessage&>(sample)), std::move(sample.fault),
                             std::move(sample.wire), arrived, to_system_time(info.source_timestamp)};
            });
            if (verdict.kind == Ledger::Verdict::deliver)
            {
                judge_and_stage(writer, sequence, sample, sample.wire, sample.fault, arrived,
                                to_system_time(info.source_timestamp), verdict.first_arrival);
            }
            else if (verdict.kind == Ledger::Verdict::drop)
            {
                record_drop(writer, sequence, verdict.reason, sample.fault);
            }
        }
        room = queue_staged();
        if (drained)
        {
            return;
        }
    }
}

int32_t Subscription::queue_staged()
{
    loop_.wake_at(ledger_.next_deadline());
    if (on_taking_thread_)
    {
        deliver_staged();
        return static_cast<int32_t>(DeliveryLoop::max_queued);
    }
    return loop_.push(staged_);
}

void Subscription::deliver_staged()
{
    const CallbackContext::LatencyCallback in_callback;
    for (StagedMessage& message : staged_)
    {
        if (delivery_ended_)
        {
            break;
        }
        deliver(message);
    }
    staged_.clear();
}

void Subscription::judge_and_stage(const GUID_t& writer, uint64_t sequence, BusMessage& message,
                                   std::vector<uint8_t>& wire, const std::string& fault, SystemTime arrived,
                                   SystemTime published, SystemTime first_arrival)
{
    if (!fault.empty())
    {
        record_drop(writer, sequence, DropReason::malformed, fault);
        return;
    }
    if (replay_rule_.stale(first_arrival, arrived, published))
    {
        record_drop(writer, sequence, DropReason::stale_replay, fault);
        return;
    }
    if (check_senders_)
    {
        discovery_.security().check_sender(writer, message.source(), topic_name_);
    }
    // The message's buffers go on; it gets spare ones, which the next sample
    // that Fast DDS reads into it reuses.
    staged_.take_from(message, wire, stamp_of(writer, sequence, arrived, published));
}

void Subscription::LedgerSink::deliver(const GUID_t& writer, uint64_t sequence, Taken&& taken,
                                       SystemTime first_arrival)
{
    subscription.judge_and_stage(writer, sequence, taken.message, taken.wire, taken.fault, taken.arrived,
                                 taken.published, first_arrival);
}

void Subscription::LedgerSink::drop(const GUID_t& writer, uint64_t sequence, DropReason reason, Taken&& taken)
{
    subscription.record_drop(writer, sequence, reason, taken.fault);
}

void Subscription::LedgerSink::rerouted(const GUID_t& writer, ReaderRole role)
{
    Subscription& self = subscription;
    self.loop_.defer_log([&self, writer, role] {
        return "moxel: subscription to \"" + self.topic_name_ + "\" delivers writer " + to_text(writer) + " of " +
               self.discovery_.describe_owner(writer) + " through its " + name_of(role) +
               " reader: the reader its QoS calls for brought none of its messages";
    });
}

void Subscription::record_drop(const GUID_t& writer, uint64_t sequence, DropReason reason, const std::string& fault)
{
    const auto index = static_cast<std::size_t>(reason);
    count_one(dropped_[index]);
    if (++drops_by_writer_[writer][index] > 1)
    {
        return;
    }
    std::string what;
    switch (reason)
    {
    case DropReason::malformed:
        what = "a malformed message: " + fault;
        break;
    case DropReason::stale_replay:
        what = "a stale replay: a message its writer retained for late joiners, published more than " +
               std::to_string(replay_rule_.window.count()) + " ms before this subscription began";
        break;
    case DropReason::duplicate:
        what = "a second copy of a message it had delivered: the writer reaches this subscription through more "
               "than one of its readers";
        break;
    case DropReason::out_of_order:
        what = "a message that came after a later one of the same writer had been delivered";
        break;
    }
    loop_.defer_log([this, writer, sequence, what] {
        return "moxel: subscription to \"" + topic_name_ + "\" dropped message " + std::to_string(sequence) +
               " of writer " + to_text(writer) + " of " + discovery_.describe_owner(writer) + ", " + what +
               " (the first of this kind from this writer; later ones are counted, not logged)";
    });
}

void Subscription::release_due_copies()
{
    if (!loop_.due())
    {
        return;
    }
    std::lock_guard<std::mutex> lock(take_mutex_);
    LedgerSink sink{*this};
    ledger_.expire(std::chrono::steady_clock::now(), sink);
    queue_staged();
}

void Subscription::deliver(StagedMessage& message)
{
    count_one(delivered_);
    try
    {
        if (on_wire_sample_)
        {
            deliver_wire_sample(message);
            return;
        }
        on_message_(std::move(message.source()), std::move(message.dest()), std::move(message.type()),
                    std::move(message.aux1()), std::move(message.aux2()), message.data());
    }
    catch (const std::exception& error)
    {
        log_("moxel: message callback of the subscription to \"" + topic_name_ + "\" threw: " + error.what());
    }
    catch (...)
    {
        log_("moxel: message callback of the subscription to \"" + topic_name_ + "\" threw a non-standard exception");
    }
}

void Subscription::deliver_wire_sample(StagedMessage& message)
{
    WireSample& sample = wire_sample_;
    sample.source = std::move(message.source());
    sample.dest = std::move(message.dest());
    sample.type = std::move(message.type());
    sample.aux1 = std::move(message.aux1());
    sample.aux2 = std::move(message.aux2());
    // Exchanged, not moved: the message's slot keeps a buffer for the next one.
    sample.data.swap(message.data());
    sample.wire.swap(message.wire);
    sample.source_time_ns = message.stamp.source_time_ns;
    sample.reception_time_ns = message.stamp.reception_time_ns;
    sample.writer = message.stamp.writer;
    sample.writer_sequence = message.stamp.sequence;
    on_wire_sample_(sample);
}

void Subscription::forget_departed_writers()
{
    departures_ = false;
    // Only once their last messages have been taken: what the ledger holds
    // of a writer is delivered when it is forgotten, and must come after
    // everything its readers took from it.
    std::lock_guard<std::mutex> take_lock(take_mutex_);
    take_available_locked();
    if (backlog_)
    {
        departures_ = true;
        return;
    }
    std::vector<GUID_t> departed;
    {
        std::lock_guard<std::mutex> lock(writers_mutex_);
        for (auto it = matched_readers_.begin(); it != matched_readers_.end();)
        {
            if (it->second > 0)
            {
                ++it;
                continue;
            }
            departed.push_back(it->first);
            it = matched_readers_.erase(it);
        }
    }
    LedgerSink sink{*this};
    for (const GUID_t& writer : departed)
    {
        ledger_.depart(writer, sink);
        drops_by_writer_.erase(writer);
        std::lock_guard<std::mutex> routes_lock(routes_mutex_);
        routes_.erase(writer);
    }
    queue_staged();
}

ReaderRole Subscription::route_of(const GUID_t& writer) const
{
    std::lock_guard<std::mutex> lock(routes_mutex_);
    const auto it = routes_.find(writer);
    return it == routes_.end() ? ReaderRole::transient_local : it->second;
}

void Subscription::on_subscription_matched(DataReader* reader, const SubscriptionMatchedStatus& info)
{
    const auto writer = eprosima::fastrtps::rtps::iHandle2GUID(info.last_publication_handle);
    const bool matched = info.current_count_change > 0;
    {
        std::lock_guard<std::mutex> lock(writers_mutex_);
        int& count = matched_readers_[writer];
        count += matched ? 1 : -1;
        if (count <= 0)
        {
            departures_ = true;
        }
    }
    if (!matched)
    {
        loop_.wake();
    }
    // A writer that several readers match (a Moxel writer matches the
    // companions too) is logged once, by the reader that delivers it.
    if (route_of(writer) != readers_.role_of(reader))
    {
        return;
    }
    log_("moxel: subscription to \"" + topic_name_ + "\" " + (matched ? "matched" : "unmatched") + " writer " +
         to_text(writer) + " of " + discovery_.describe_owner(writer) + " (" + std::to_string(info.current_count) +
         " matched)");
}

void Subscription::on_requested_incompatible_qos(DataReader* reader, const RequestedIncompatibleQosStatus& status)
{
    diagnostics_.incompatible_qos(readers_.role_of(reader), status);
}

void Subscription::on_sample_lost(DataReader* reader, const SampleLostStatus& status)
{
    bool best_effort_writers = false;
    {
        std::lock_guard<std::mutex> lock(routes_mutex_);
        best_effort_writers = std::any_of(routes_.begin(), routes_.end(), [](const auto& route) {
            return route.second == ReaderRole::best_effort_companion;
        });
    }
    diagnostics_.sample_lost(readers_.role_of(reader), status, best_effort_writers);
}

}  // namespace moxel::detail
