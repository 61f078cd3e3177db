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

/// The readers of a subscription on one participant, and what concerns them alone.
struct Subscription::Generation
{
    /// Fast DDS's calls for these readers, to the subscription.
    struct Listener final : DataReaderListener
    {
        Listener(Subscription& owner, Generation& generation) : owner(owner), generation(generation) {}
        void on_data_available(DataReader*) override { owner.data_available(); }
        void on_subscription_matched(DataReader* reader, const SubscriptionMatchedStatus& info) override
        {
            owner.subscription_matched(generation, reader, info);
        }
        void on_requested_incompatible_qos(DataReader* reader, const RequestedIncompatibleQosStatus& status) override
        {
            generation.diagnostics.incompatible_qos(generation.readers.role_of(reader), status);
        }
        void on_sample_lost(DataReader* reader, const SampleLostStatus& status) override
        {
            owner.sample_lost(generation, reader, status);
        }
        Subscription& owner;
        Generation& generation;
    };

    /// Discovery's writers on the topic, to the subscription.
    struct Observer final : WriterObserver
    {
        Observer(Subscription& owner, Generation& generation) : owner(owner), generation(generation) {}
        void writer_discovered(const GUID_t& writer, const EndpointFacts& facts) override
        {
            owner.writer_discovered(generation, writer, facts);
        }
        Subscription& owner;
        Generation& generation;
    };

    Generation(Subscription& owner, Subscriber* subscriber, TopicDescription* description,
               std::shared_ptr<Discovery> discovery_of_participant)
        : discovery(std::move(discovery_of_participant))
        , listener(owner, *this)
        , observer(owner, *this)
        , diagnostics(owner.topic_name_, *discovery, readers, owner.log_)
        , readers(subscriber, description, owner.topic_name_, &listener, owner.log_)
    {
    }

    /// Stops Fast DDS and discovery from calling in.
    void silence()
    {
        discovery->remove_writer_observer(&observer);
        readers.silence();
    }

    std::shared_ptr<Discovery> discovery;
    Listener listener;
    Observer observer;
    SubscriptionDiagnostics diagnostics;
    /// Per writer, the reader of this generation that delivers it (routes_mutex_).
    std::map<GUID_t, ReaderRole> routes;
    /// Per writer, on how many of this generation's readers it is matched (writers_mutex_).
    std::map<GUID_t, int> matched;
    // Last: made disabled, the readers call the listener once the
    // subscription has enabled them.
    ReaderSet readers;
};

Subscription::Subscription(Subscriber* subscriber, TopicDescription* description, std::string topic_name,
                           moxel::MessageFunction on_message, moxel::WireSampleFunction on_wire_sample,
                           std::shared_ptr<Discovery> discovery, const LogSink& log, moxel::Delivery delivery)
    : topic_name_(std::move(topic_name))
    , on_message_(std::move(on_message))
    , on_wire_sample_(std::move(on_wire_sample))
    , log_(log)
    , check_senders_(discovery->security().watching())
    , on_taking_thread_(delivery == moxel::Delivery::receive_thread)
    , after_datagram_(std::make_shared<AfterDatagramDelivery>())
    , loop_({[this](StagedMessage& message) { deliver(message); }, [this] { prepare_round(); },
             [this] { return after_round(); }},
            log)
{
    current_ = std::make_unique<Generation>(*this, subscriber, description, std::move(discovery));
    // Everything the listener uses exists now: from here on Fast DDS calls it.
    current_->readers.enable();
    // Writers already known are told at once; a volatile or best-effort one
    // asks for its companion before the delivery thread runs.
    current_->discovery->add_writer_observer(topic_name_, &current_->observer);
    after_datagram_->subscription = this;
    // Started only now: what arrived meanwhile is already queued or pending.
    loop_.start();
    started_ = true;
}

Subscription::~Subscription()
{
    stop_delivery();
    current_.reset();
    incoming_.reset();
    left_behind_.reset();
}

void Subscription::stop_delivery()
{
    {
        std::lock_guard<std::mutex> lock(generations_mutex_);
        for (Generation* generation : {current_.get(), incoming_.get()})
        {
            if (generation != nullptr)
            {
                generation->silence();
            }
        }
    }
    {
        // Waits for a receive thread's deliveries under way.
        std::lock_guard<std::mutex> lock(after_datagram_->mutex);
        after_datagram_->subscription = nullptr;
    }
    delivery_ended_ = true;
    loop_.stop();
    {
        std::lock_guard<std::mutex> lock(hand_over_mutex_);
    }
    handed_over_.notify_all();
}

void Subscription::AfterDatagramDelivery::run()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (subscription != nullptr)
    {
        subscription->take_available();
    }
}

void Subscription::add_incoming_readers(Subscriber* subscriber, TopicDescription* description,
                                        std::shared_ptr<Discovery> discovery)
{
    auto made = std::make_unique<Generation>(*this, subscriber, description, std::move(discovery));
    Generation& generation = *made;
    {
        std::lock_guard<std::mutex> generations_lock(generations_mutex_);
        std::lock_guard<std::mutex> take_lock(take_mutex_);
        std::lock_guard<std::mutex> routes_lock(routes_mutex_);
        std::lock_guard<std::mutex> writers_lock(writers_mutex_);
        incoming_ = std::move(made);
        ++routes_changed_;
    }
    // In place now, for the listener to take from them, as the current ones.
    try
    {
        generation.readers.enable();
    }
    catch (...)
    {
        drop_readers_left_behind();
        throw;
    }
    generation.discovery->add_writer_observer(topic_name_, &generation.observer);
}

bool Subscription::incoming_readers_caught_up() const
{
    Generation* incoming = nullptr;
    {
        std::lock_guard<std::mutex> lock(generations_mutex_);
        incoming = incoming_.get();
    }
    if (incoming == nullptr)
    {
        return true;
    }
    for (const auto& [writer, facts] : incoming->discovery->writers_on(topic_name_))
    {
        if (!incoming->readers.serves(facts))
        {
            continue;
        }
        std::lock_guard<std::mutex> lock(writers_mutex_);
        const auto it = incoming->matched.find(writer);
        if (it == incoming->matched.end() || it->second <= 0)
        {
            return false;
        }
    }
    return true;
}

void Subscription::hand_over_to_incoming_readers()
{
    {
        std::lock_guard<std::mutex> lock(generations_mutex_);
        if (!incoming_ || loop_.stopping())
        {
            return;
        }
        // From here on the current readers bring nothing new to the ledger
        // but what they hold, which the delivery thread takes.
        current_->silence();
    }
    hand_over_asked_ = true;
    loop_.wake();
    std::unique_lock<std::mutex> lock(hand_over_mutex_);
    handed_over_.wait(lock, [this] { return !hand_over_asked_ || loop_.stopping(); });
}

bool Subscription::try_hand_over()
{
    {
        // What the quiet readers hold, delivered as any take's (in the
        // latency mode here, under take_mutex_ alone).
        std::lock_guard<std::mutex> take_lock(take_mutex_);
        if (incoming_)
        {
            bool drained = true;
            for (const ReaderRole role : all_reader_roles)
            {
                drained = take_from(*current_, role) && drained;
            }
            queue_staged();
            if (!drained)
            {
                return false;
            }
        }
    }
    {
        std::lock_guard<std::mutex> generations_lock(generations_mutex_);
        std::lock_guard<std::mutex> take_lock(take_mutex_);
        if (incoming_)
        {
            std::lock_guard<std::mutex> routes_lock(routes_mutex_);
            std::lock_guard<std::mutex> writers_lock(writers_mutex_);
            // Writers that only the current readers matched are gone with
            // them: kept with no match, for forget_departed_writers.
            for (const auto& [writer, count] : current_->matched)
            {
                if (count > 0 && incoming_->matched.try_emplace(writer, 0).second)
                {
                    departures_ = true;
                }
            }
            ledger_.hand_over(ReaderSlot::after_hand_over);
            left_behind_ = std::move(current_);
            current_ = std::move(incoming_);
            ++routes_changed_;
        }
    }
    {
        std::lock_guard<std::mutex> lock(hand_over_mutex_);
        hand_over_asked_ = false;
    }
    handed_over_.notify_all();
    return true;
}

void Subscription::drop_readers_left_behind()
{
    std::unique_ptr<Generation> gone;
    {
        std::lock_guard<std::mutex> generations_lock(generations_mutex_);
        if (incoming_)
        {
            // No hand-over: the incoming readers go, and with them the
            // writers that only they matched.
            incoming_->silence();
            std::lock_guard<std::mutex> take_lock(take_mutex_);
            std::lock_guard<std::mutex> routes_lock(routes_mutex_);
            std::lock_guard<std::mutex> writers_lock(writers_mutex_);
            for (const auto& [writer, count] : incoming_->matched)
            {
                if (count > 0 && current_->matched.try_emplace(writer, 0).second)
                {
                    departures_ = true;
                }
            }
            left_behind_ = std::move(incoming_);
            ++routes_changed_;
        }
        gone = std::move(left_behind_);
    }
    // Deleted outside the locks: a listener call under way ends first.
    gone.reset();
    loop_.wake();
}

void Subscription::writer_discovered(Generation& generation, const GUID_t& writer, const EndpointFacts& facts)
{
    const ReaderRole role = role_for(facts);
    {
        std::lock_guard<std::mutex> lock(routes_mutex_);
        generation.routes[writer] = role;
    }
    ++routes_changed_;
    if (auto line = generation.diagnostics.unreachable(writer, facts, role))
    {
        loop_.defer_log(std::move(*line));
    }
    if (role != ReaderRole::transient_local && generation.readers.want(role))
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

void Subscription::data_available()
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
    {
        std::lock_guard<std::mutex> lock(generations_mutex_);
        for (Generation* generation : {current_.get(), incoming_.get()})
        {
            if (generation != nullptr)
            {
                generation->readers.create_wanted();
            }
        }
    }
    release_due_copies();
}

bool Subscription::after_round()
{
    if (hand_over_asked_ && !try_hand_over())
    {
        return true;
    }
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
    for (Generation* generation : {current_.get(), incoming_.get()})
    {
        if (generation == nullptr)
        {
            continue;
        }
        for (const ReaderRole role : all_reader_roles)
        {
            take_from(*generation, role);
        }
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
    for (const auto& [writer, role] : current_->routes)
    {
        ledger_.prefer(writer, {role, false});
    }
    if (incoming_)
    {
        // A writer that only the incoming participant knows is delivered
        // through its readers at once.
        for (const auto& [writer, role] : incoming_->routes)
        {
            if (current_->routes.count(writer) == 0)
            {
                ledger_.prefer(writer, {role, true});
            }
        }
    }
}

bool Subscription::take_from(Generation& generation, ReaderRole role)
{
    DataReader* reader = generation.readers.reader(role);
    if (reader == nullptr)
    {
        return true;
    }
    const ReaderSlot slot{role, &generation == incoming_.get()};
    LedgerSink sink{*this};
    int32_t room = loop_.room();
    while (!loop_.stopping())
    {
        if (room == 0)
        {
            backlog_ = true;
            return false;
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
            return true;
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
            const auto verdict = ledger_.arrive(writer, slot, sequence, arrived, sample.data().size(), now, sink, [&] {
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
            return true;
        }
    }
    return false;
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
        discovery_of_locked(writer).security().check_sender(writer, message.source(), topic_name_);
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

void Subscription::LedgerSink::rerouted(const GUID_t& writer, ReaderSlot reader)
{
    Subscription& self = subscription;
    self.loop_.defer_log([&self, writer, role = reader.role, discovery = self.current_discovery_locked()] {
        return "moxel: subscription to \"" + self.topic_name_ + "\" delivers writer " + to_text(writer) + " of " +
               discovery->describe_owner(writer) + " through its " + name_of(role) +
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
    loop_.defer_log([this, writer, sequence, what, discovery = current_discovery_locked()] {
        return "moxel: subscription to \"" + topic_name_ + "\" dropped message " + std::to_string(sequence) +
               " of writer " + to_text(writer) + " of " + discovery->describe_owner(writer) + ", " + what +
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
        for (auto it = current_->matched.begin(); it != current_->matched.end();)
        {
            if (it->second > 0 || (incoming_ && incoming_->matched.count(it->first) > 0 &&
                                   incoming_->matched.at(it->first) > 0))
            {
                ++it;
                continue;
            }
            departed.push_back(it->first);
            it = current_->matched.erase(it);
        }
        if (incoming_)
        {
            for (auto it = incoming_->matched.begin(); it != incoming_->matched.end();)
            {
                const auto current = current_->matched.find(it->first);
                if (it->second > 0 || (current != current_->matched.end() && current->second > 0))
                {
                    ++it;
                    continue;
                }
                if (std::find(departed.begin(), departed.end(), it->first) == departed.end())
                {
                    departed.push_back(it->first);
                }
                it = incoming_->matched.erase(it);
            }
        }
    }
    LedgerSink sink{*this};
    for (const GUID_t& writer : departed)
    {
        ledger_.depart(writer, sink);
        drops_by_writer_.erase(writer);
        std::lock_guard<std::mutex> routes_lock(routes_mutex_);
        for (Generation* generation : {current_.get(), incoming_.get()})
        {
            if (generation != nullptr)
            {
                generation->routes.erase(writer);
            }
        }
    }
    queue_staged();
}

ReaderRole Subscription::route_of(const Generation& generation, const GUID_t& writer) const
{
    std::lock_guard<std::mutex> lock(routes_mutex_);
    const auto it = generation.routes.find(writer);
    return it == generation.routes.end() ? ReaderRole::transient_local : it->second;
}

void Subscription::subscription_matched(Generation& generation, DataReader* reader, const SubscriptionMatchedStatus& info)
{
    const auto writer = eprosima::fastrtps::rtps::iHandle2GUID(info.last_publication_handle);
    const bool matched = info.current_count_change > 0;
    {
        std::lock_guard<std::mutex> lock(writers_mutex_);
        int& count = generation.matched[writer];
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
    if (route_of(generation, writer) != generation.readers.role_of(reader))
    {
        return;
    }
    log_("moxel: subscription to \"" + topic_name_ + "\" " + (matched ? "matched" : "unmatched") + " writer " +
         to_text(writer) + " of " + generation.discovery->describe_owner(writer) + " (" +
         std::to_string(info.current_count) + " matched)");
}

std::shared_ptr<Discovery> Subscription::current_discovery_locked() const
{
    return current_->discovery;
}

Discovery& Subscription::discovery_of_locked(const GUID_t& writer) const
{
    if (incoming_ && !current_->discovery->security().knows(writer.guidPrefix) &&
        incoming_->discovery->security().knows(writer.guidPrefix))
    {
        return *incoming_->discovery;
    }
    return *current_->discovery;
}

void Subscription::sample_lost(Generation& generation, DataReader* reader, const SampleLostStatus& status)
{
    bool best_effort_writers = false;
    {
        std::lock_guard<std::mutex> lock(routes_mutex_);
        best_effort_writers = std::any_of(generation.routes.begin(), generation.routes.end(), [](const auto& route) {
            return route.second == ReaderRole::best_effort_companion;
        });
    }
    generation.diagnostics.sample_lost(generation.readers.role_of(reader), status, best_effort_writers);
}

}  // namespace moxel::detail
