#include "Subscription.h"

#include "moxel/detail/EndpointQos.h"

#include <stdexcept>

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

}  // namespace

Subscription::Subscription(Subscriber* subscriber, TopicDescription* description, std::string topic_name,
                           Moxel::MessageFunction on_message, const Discovery& discovery, const LogSink& log)
    : subscriber_(subscriber)
    , topic_name_(std::move(topic_name))
    , on_message_(std::move(on_message))
    , discovery_(discovery)
    , log_(log)
{
    reader_ = subscriber_->create_datareader(description, reader_qos(), this, StatusMask::all());
    if (reader_ == nullptr)
    {
        throw std::runtime_error("cannot subscribe to topic \"" + topic_name_ +
                                 "\": Fast DDS refused the DataReader (see the fastdds log lines)");
    }
    // Started only now: data that arrived meanwhile is already flagged as pending.
    delivery_ = std::thread([this] { deliver_until_stopped(); });
}

Subscription::~Subscription()
{
    reader_->set_listener(nullptr);
    {
        std::lock_guard<std::mutex> lock(wake_mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    delivery_.join();
    subscriber_->delete_datareader(reader_);
}

void Subscription::on_data_available(DataReader*)
{
    data_pending_ = true;
    // Under the lock, so that the flag cannot be set between the delivery
    // thread's last look at it and its wait.
    std::lock_guard<std::mutex> lock(wake_mutex_);
    wake_.notify_one();
}

bool Subscription::data_came_within(std::chrono::microseconds window) const
{
    const auto until = std::chrono::steady_clock::now() + window;
    while (!data_pending_ && !stopping_)
    {
        if (std::chrono::steady_clock::now() >= until)
        {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

void Subscription::deliver_until_stopped()
{
    for (;;)
    {
        // Waking a sleeping thread costs tens of µs on a loaded or virtual
        // host, once per message: a message that follows closely on the last
        // one is taken without that cost, for at most this much polling.
        if (!data_came_within(wake_spin))
        {
            std::unique_lock<std::mutex> lock(wake_mutex_);
            wake_.wait(lock, [this] { return data_pending_ || stopping_; });
        }
        if (stopping_)
        {
            return;
        }
        data_pending_ = false;
        deliver_available();
    }
}

void Subscription::deliver_available()
{
    // Batches leave the reader's history in one step, which keeps that history
    // short: Fast DDS searches it linearly as samples come in.
    constexpr int32_t batch = 256;
    for (;;)
    {
        if (stopping_)
        {
            return;
        }
        LoanableSequence<BusMessage> samples;
        SampleInfoSeq infos;
        if (reader_->take(samples, infos, batch) != ReturnCode_t::RETCODE_OK)
        {
            forget_departed_writers();
            return;
        }
        for (LoanableCollection::size_type i = 0; i < samples.length() && !stopping_; ++i)
        {
            // Disposals and unregistrations (a writer of another implementation
            // leaving) carry no data and are no messages.
            if (infos[i].valid_data && !is_stale(infos[i]))
            {
                deliver(samples[i]);
            }
        }
        reader_->return_loan(samples, infos);
    }
}

void Subscription::deliver(BusMessage& sample)
{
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

bool Subscription::is_stale(const SampleInfo& info)
{
    const auto writer = eprosima::fastrtps::rtps::iHandle2GUID(info.publication_handle);
    return to_system_time(info.source_timestamp) < oldest_accepted_from(writer);
}

Subscription::SystemTime Subscription::oldest_accepted_from(const eprosima::fastrtps::rtps::GUID_t& writer)
{
    std::lock_guard<std::mutex> lock(writers_mutex_);
    auto [it, inserted] = writers_.emplace(writer, WriterState{});
    if (inserted)
    {
        it->second.oldest_accepted = std::chrono::system_clock::now() - late_joiner_window;
    }
    return it->second.oldest_accepted;
}

void Subscription::forget_departed_writers()
{
    // Only once their last messages have been taken: forgetting earlier would
    // make those look stale.
    std::lock_guard<std::mutex> lock(writers_mutex_);
    for (auto it = writers_.begin(); it != writers_.end();)
    {
        it = it->second.matched ? std::next(it) : writers_.erase(it);
    }
}

void Subscription::on_subscription_matched(DataReader*, const SubscriptionMatchedStatus& info)
{
    const auto writer = eprosima::fastrtps::rtps::iHandle2GUID(info.last_publication_handle);
    const bool matched = info.current_count_change > 0;
    oldest_accepted_from(writer);
    {
        std::lock_guard<std::mutex> lock(writers_mutex_);
        writers_[writer].matched = matched;
    }
    log_("moxel: subscription to \"" + topic_name_ + "\" " + (matched ? "matched" : "unmatched") + " writer " +
         to_text(writer) + " of " + discovery_.describe_owner(writer) + " (" + std::to_string(info.current_count) +
         " matched)");
}

void Subscription::on_requested_incompatible_qos(DataReader*, const RequestedIncompatibleQosStatus& status)
{
    log_("moxel: subscription to \"" + topic_name_ +
         "\" cannot match a writer that offers incompatible QoS (policy id " + std::to_string(status.last_policy_id) +
         "; a writer must be reliable and transient-local)");
}

void Subscription::on_sample_lost(DataReader*, const SampleLostStatus& status)
{
    log_("moxel: subscription to \"" + topic_name_ + "\" lost " + std::to_string(status.total_count_change) +
         " message(s) from a best-effort writer");
}

}  // namespace moxel::detail
