#include "pubsub/Subscription.h"

#include "wire/WireType.h"

#include "moxel/detail/EndpointQos.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include <fastdds/dds/core/LoanableSequence.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/qos/SubscriberQos.hpp>
#include <fastdds/rtps/common/InstanceHandle.h>

namespace moxel::detail {
namespace {

using namespace eprosima::fastdds::dds;
using eprosima::fastrtps::types::ReturnCode_t;

constexpr ReaderRole all_roles[reader_role_count] = {ReaderRole::transient_local, ReaderRole::volatile_companion,
                                                      ReaderRole::best_effort_companion};

std::size_t index_of(ReaderRole role)
{
    return static_cast<std::size_t>(role);
}

std::chrono::system_clock::time_point to_system_time(const eprosima::fastrtps::rtps::Time_t& time)
{
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::nanoseconds(time.to_ns())));
}

DataReaderQos qos_for(ReaderRole role)
{
    switch (role)
    {
    case ReaderRole::volatile_companion:
        return companion_reader_qos(false);
    case ReaderRole::best_effort_companion:
        return companion_reader_qos(true);
    default:
        return reader_qos();
    }
}

}  // namespace

Subscription::Subscription(Subscriber* subscriber, TopicDescription* description, std::string topic_name,
                           Moxel::MessageFunction on_message, Discovery& discovery, const LogSink& log)
    : subscriber_(subscriber)
    , description_(description)
    , topic_name_(std::move(topic_name))
    , on_message_(std::move(on_message))
    , discovery_(discovery)
    , log_(log)
{
    for (const ReaderRole role : all_roles)
    {
        reader_facts_[index_of(role)] =
            facts_of(qos_for(role).get_readerqos(SUBSCRIBER_QOS_DEFAULT), description->get_type_name());
    }
    DataReader* reader = subscriber_->create_datareader(description, reader_qos(), this, StatusMask::all());
    if (reader == nullptr)
    {
        throw std::runtime_error("cannot subscribe to topic \"" + topic_name_ +
                                 "\": Fast DDS refused the DataReader (see the fastdds log lines)");
    }
    readers_[index_of(ReaderRole::transient_local)] = reader;
    // Writers already known are told at once; a volatile or best-effort one
    // asks for its companion before the delivery thread runs.
    discovery_.add_writer_observer(topic_name_, this);
    // Started only now: data that arrived meanwhile is already flagged as pending.
    delivery_ = std::thread([this] { deliver_until_stopped(); });
}

Subscription::~Subscription()
{
    discovery_.remove_writer_observer(this);
    for (auto& reader : readers_)
    {
        if (DataReader* existing = reader.load())
        {
            existing->set_listener(nullptr);
        }
    }
    {
        std::lock_guard<std::mutex> lock(wake_mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    delivery_.join();
    for (auto& reader : readers_)
    {
        if (DataReader* existing = reader.load())
        {
            subscriber_->delete_datareader(existing);
        }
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
    const auto blockers = match_blockers(facts, reader_facts_[index_of(role)]);
    if (std::find(blockers.begin(), blockers.end(), "DATA_REPRESENTATION") != blockers.end())
    {
        // Fast DDS 2.9.1 pairs the writer with this reader all the same.
        const std::string written = representation_name(facts.representations.front());
        defer_log([this, writer, written] {
            return "moxel: subscription to \"" + topic_name_ + "\" cannot receive writer " + to_text(writer) + " of " +
                   discovery_.describe_owner(writer) + ": it writes DATA_REPRESENTATION " + written +
                   ", which its implementation sends only to readers that announce it, and Fast DDS 2.9.1 announces "
                   "none for a reader, which then counts as XCDR1 alone; the writer must offer XCDR1 first";
        });
    }
    if (role != ReaderRole::transient_local && readers_[index_of(role)].load() == nullptr &&
        !wanted_[index_of(role)].exchange(true))
    {
        wake();
    }
}

Moxel::SubscriptionCounts Subscription::counts() const
{
    // Delivered and dropped before taken: a message is taken before it is
    // either, so pending never comes out below zero.
    Moxel::SubscriptionCounts counts;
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
    // Fast DDS calls this holding the reader's lock, and the delivery thread
    // takes that lock while it holds take_mutex_: so here only try, and
    // leave the samples to the delivery thread when it is taking anyway.
    std::unique_lock<std::mutex> lock(take_mutex_, std::try_to_lock);
    if (lock.owns_lock())
    {
        take_available_locked();
    }
    else
    {
        backlog_ = true;
    }
    wake();
}

void Subscription::wake()
{
    work_pending_ = true;
    // Only a sleeping thread needs the lock and the signal: while it polls,
    // taking the lock once per message made the receiving thread and the
    // delivery thread wake each other. Both flags are sequentially consistent,
    // so either this sees the sleeper or the sleeper sees the work.
    if (sleeping_)
    {
        // Under the lock, so that the flag cannot be set between the delivery
        // thread's last look at it and its wait.
        std::lock_guard<std::mutex> lock(wake_mutex_);
        wake_.notify_one();
    }
}

bool Subscription::work_came_within(std::chrono::microseconds window) const
{
    const auto until = std::chrono::steady_clock::now() + window;
    while (!work_pending_ && !stopping_)
    {
        if (std::chrono::steady_clock::now() >= until)
        {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

void Subscription::wait_for_work()
{
    // Waking a sleeping thread costs tens of µs on a loaded or virtual host,
    // once per message: a message that follows closely on the last one is
    // taken without that cost, for at most this much polling.
    if (work_came_within(wake_spin))
    {
        return;
    }
    std::unique_lock<std::mutex> lock(wake_mutex_);
    sleeping_ = true;
    const auto ready = [this] { return work_pending_ || stopping_; };
    if (const int64_t due = hold_due_ns_; due != 0)
    {
        wake_.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(due)), ready);
    }
    else
    {
        wake_.wait(lock, ready);
    }
    sleeping_ = false;
}

void Subscription::deliver_until_stopped()
{
    for (;;)
    {
        wait_for_work();
        if (stopping_)
        {
            return;
        }
        work_pending_ = false;
        create_wanted_companions();
        release_due_copies();
        deliver_queued();
        if (backlog_)
        {
            // Samples left in the readers bring no new data-available call.
            take_available();
            work_pending_ = true;
        }
        else if (departures_)
        {
            forget_departed_writers();
        }
    }
}

void Subscription::create_wanted_companions()
{
    for (const ReaderRole role : {ReaderRole::volatile_companion, ReaderRole::best_effort_companion})
    {
        const std::size_t index = index_of(role);
        if (!wanted_[index] || readers_[index].load() != nullptr)
        {
            continue;
        }
        DataReader* reader = subscriber_->create_datareader(description_, qos_for(role), this, StatusMask::all());
        if (reader == nullptr)
        {
            log_("moxel: warning: subscription to \"" + topic_name_ + "\" cannot add its " + name_of(role) +
                 " companion reader (Fast DDS refused it); " + name_of(role) + " writers do not reach it");
            continue;
        }
        readers_[index] = reader;
        log_("moxel: subscription to \"" + topic_name_ + "\" added a " + name_of(role) + " companion reader for " +
             name_of(role) + " writers");
    }
}

void Subscription::deliver_queued()
{
    delivering_.clear();
    std::vector<std::function<std::string()>> lines;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        delivering_.swap(queue_);
        queued_bytes_ = 0;
        lines.swap(deferred_log_);
    }
    for (const auto& make_line : lines)
    {
        log_(make_line());
    }
    for (BusMessage& sample : delivering_)
    {
        if (stopping_)
        {
            return;
        }
        deliver(sample);
    }
}

int32_t Subscription::queue_room() const
{
    // Bounded in count and in bytes: what the queue holds comes on top of
    // what the readers' histories hold.
    constexpr std::size_t max_queued = 256;
    constexpr std::size_t max_queued_bytes = 8u << 20;
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (queue_.size() >= max_queued || queued_bytes_ >= max_queued_bytes)
    {
        return 0;
    }
    return static_cast<int32_t>(max_queued - queue_.size());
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
    for (const ReaderRole role : all_roles)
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
    DataReader* reader = readers_[index_of(role)].load();
    if (reader == nullptr)
    {
        return;
    }
    LedgerSink sink{*this};
    while (!stopping_)
    {
        const int32_t room = queue_room();
        if (room == 0)
        {
            backlog_ = true;
            return;
        }
        LoanableSequence<BusMessage> samples;
        SampleInfoSeq infos;
        if (reader->take(samples, infos, room) != ReturnCode_t::RETCODE_OK)
        {
            return;
        }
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
            ++taken_;
            ReceivedMessage& sample = received(samples[i]);
            Taken taken{std::move(static_cast<BusMessage&>(sample)), std::move(sample.fault),
                        to_system_time(info.reception_timestamp), to_system_time(info.source_timestamp)};
            const GUID_t& writer = info.sample_identity.writer_guid();
            const std::size_t bytes = taken.message.data().size();
            ledger_.first_arrival(writer, taken.arrived);
            ledger_.arrive(writer, role, info.sample_identity.sequence_number().to64long(), std::move(taken), bytes,
                           now, sink);
        }
        reader->return_loan(samples, infos);
        queue_staged();
    }
}

void Subscription::queue_staged()
{
    const auto due = ledger_.next_deadline();
    hold_due_ns_ = due ? std::chrono::duration_cast<std::chrono::nanoseconds>(due->time_since_epoch()).count() : 0;
    if (staged_.empty())
    {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        for (BusMessage& message : staged_)
        {
            queued_bytes_ += message.data().size();
            queue_.push_back(std::move(message));
        }
    }
    staged_.clear();
}

void Subscription::LedgerSink::deliver(const GUID_t& writer, uint64_t sequence, Taken&& taken,
                                       SystemTime first_arrival)
{
    if (!taken.fault.empty())
    {
        subscription.record_drop(writer, sequence, DropReason::malformed, taken);
        return;
    }
    if (subscription.replay_rule_.stale(first_arrival, taken.arrived, taken.published))
    {
        subscription.record_drop(writer, sequence, DropReason::stale_replay, taken);
        return;
    }
    subscription.discovery_.security().check_sender(writer, taken.message.source(), subscription.topic_name_);
    subscription.staged_.push_back(std::move(taken.message));
}

void Subscription::LedgerSink::drop(const GUID_t& writer, uint64_t sequence, DropReason reason, Taken&& taken)
{
    subscription.record_drop(writer, sequence, reason, taken);
}

void Subscription::LedgerSink::rerouted(const GUID_t& writer, ReaderRole role)
{
    Subscription& self = subscription;
    self.defer_log([&self, writer, role] {
        return "moxel: subscription to \"" + self.topic_name_ + "\" delivers writer " + to_text(writer) + " of " +
               self.discovery_.describe_owner(writer) + " through its " + name_of(role) +
               " reader: the reader its QoS calls for brought none of its messages";
    });
}

void Subscription::record_drop(const GUID_t& writer, uint64_t sequence, DropReason reason, const Taken& taken)
{
    const auto index = static_cast<std::size_t>(reason);
    ++dropped_[index];
    if (++drops_by_writer_[writer][index] > 1)
    {
        return;
    }
    std::string what;
    switch (reason)
    {
    case DropReason::malformed:
        what = "a malformed message: " + taken.fault;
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
    defer_log([this, writer, sequence, what] {
        return "moxel: subscription to \"" + topic_name_ + "\" dropped message " + std::to_string(sequence) +
               " of writer " + to_text(writer) + " of " + discovery_.describe_owner(writer) + ", " + what +
               " (the first of this kind from this writer; later ones are counted, not logged)";
    });
}

void Subscription::defer_log(std::function<std::string()> make_line)
{
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        deferred_log_.push_back(std::move(make_line));
    }
    wake();
}

void Subscription::release_due_copies()
{
    const int64_t due = hold_due_ns_;
    if (due == 0 || std::chrono::steady_clock::now().time_since_epoch() < std::chrono::nanoseconds(due))
    {
        return;
    }
    std::lock_guard<std::mutex> lock(take_mutex_);
    LedgerSink sink{*this};
    ledger_.expire(std::chrono::steady_clock::now(), sink);
    queue_staged();
}

void Subscription::deliver(BusMessage& sample)
{
    ++delivered_;
    try
    {
        on_message_(std::move(sample.source()), std::move(sample.dest()), std::move(sample.type()),
                    std::move(sample.aux1()), std::move(sample.aux2()), sample.data());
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

ReaderRole Subscription::role_of(const DataReader* reader) const
{
    for (const ReaderRole role : all_roles)
    {
        if (readers_[index_of(role)].load() == reader)
        {
            return role;
        }
    }
    return ReaderRole::transient_local;
}

bool Subscription::served(const EndpointFacts& writer) const
{
    const ReaderRole role = role_for(writer);
    const std::size_t index = index_of(role);
    const bool present = role == ReaderRole::transient_local || readers_[index].load() != nullptr || wanted_[index];
    return present && match_blockers(writer, reader_facts_[index]).empty();
}

void Subscription::on_subscription_matched(DataReader* reader, const SubscriptionMatchedStatus& info)
{
    const auto writer = eprosima::fastrtps::rtps::iHandle2GUID(info.last_publication_handle);
    const bool matched = info.current_count_change > 0;
    {
        std::lock_guard<std::mutex> lock(writers_mutex_);
        int& readers = matched_readers_[writer];
        readers += matched ? 1 : -1;
        if (readers <= 0)
        {
            departures_ = true;
        }
    }
    if (!matched)
    {
        wake();
    }
    // A writer that several readers match (a Moxel writer matches the
    // companions too) is logged once, by the reader that delivers it.
    if (route_of(writer) != role_of(reader))
    {
        return;
    }
    log_("moxel: subscription to \"" + topic_name_ + "\" " + (matched ? "matched" : "unmatched") + " writer " +
         to_text(writer) + " of " + discovery_.describe_owner(writer) + " (" + std::to_string(info.current_count) +
         " matched)");
}

void Subscription::on_requested_incompatible_qos(DataReader* reader, const RequestedIncompatibleQosStatus& status)
{
    const ReaderRole role = role_of(reader);
    // The policies that failed this time: those whose count went up.
    std::string policies;
    {
        std::lock_guard<std::mutex> lock(routes_mutex_);
        auto& counts = incompatible_counts_[index_of(role)];
        for (const auto& policy : status.policies)
        {
            uint32_t& seen = counts[policy.policy_id];
            if (policy.count > seen)
            {
                policies += (policies.empty() ? "" : ", ") + policy_name(policy.policy_id);
            }
            seen = policy.count;
        }
    }
    if (policies.empty())
    {
        policies = policy_name(status.last_policy_id);
    }
    // Name the writers this reader cannot match and no reader of this
    // subscription serves; a writer that a companion serves is no news.
    std::string writers;
    bool any_incompatible = false;
    for (const auto& [guid, facts] : discovery_.writers_on(topic_name_))
    {
        if (match_blockers(facts, reader_facts_[index_of(role)]).empty())
        {
            continue;
        }
        any_incompatible = true;
        if (!served(facts))
        {
            writers += (writers.empty() ? " " : ", ") + to_text(guid) + " of " + discovery_.describe_owner(guid);
        }
    }
    if (any_incompatible && writers.empty())
    {
        return;
    }
    log_("moxel: subscription to \"" + topic_name_ + "\" cannot match writer" +
         (writers.empty() ? std::string(" (not yet known to discovery)") : writers) +
         ": incompatible QoS (" + policies + ")");
}

void Subscription::on_sample_lost(DataReader* reader, const SampleLostStatus& status)
{
    // Only best-effort writers lose messages for good. The other readers see
    // gaps that are no loss (a writer tells a volatile reader to skip its
    // history), and so does the best-effort reader for the copies of reliable
    // writers' messages, which it drops anyway; those are not logged.
    if (role_of(reader) != ReaderRole::best_effort_companion)
    {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(routes_mutex_);
        if (std::none_of(routes_.begin(), routes_.end(),
                         [](const auto& route) { return route.second == ReaderRole::best_effort_companion; }))
        {
            return;
        }
    }
    log_("moxel: subscription to \"" + topic_name_ + "\" lost " + std::to_string(status.total_count_change) +
         " message(s) on its best-effort reader, which serves best-effort writers");
}

}  // namespace moxel::detail
