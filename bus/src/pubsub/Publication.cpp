#include "pubsub/Publication.h"

#include "common/DdsErrors.h"
#include "common/DdsTime.h"
#include "moxel/Errors.h"
#include "pubsub/CallbackContext.h"
#include "pubsub/EndpointQos.h"

#include <stdexcept>

#include <fastdds/rtps/common/InstanceHandle.h>

namespace moxel::detail {
namespace {

using namespace eprosima::fastdds::dds;
using eprosima::fastrtps::types::ReturnCode_t;

/// How long a publish that waits for room itself waits before it tries again.
constexpr std::chrono::milliseconds room_look{1};

}  // namespace

Publication::Publication(Publisher* publisher, Topic* topic, uint16_t blocking_ms, Discovery& discovery,
                         const LogSink& log, Discovery::Clock::time_point first_publish_deadline, bool waits_itself)
    : publisher_(publisher)
    , topic_name_(topic->get_name())
    , blocking_ms_(blocking_ms)
    , waits_itself_(waits_itself)
    , discovery_(discovery)
    , log_(log)
    , first_publish_deadline_(first_publish_deadline)
{
    // A writer that waits for room itself would wait on a latency-mode
    // callback's thread too, for acknowledgments that only this thread
    // brings: this one never waits, and publish waits where it may.
    writer_ = publisher_->create_datawriter(topic, writer_qos(waits_itself ? 0 : blocking_ms), this, StatusMask::all());
    if (writer_ == nullptr)
    {
        throw std::runtime_error("cannot create a publisher on topic \"" + topic_name_ +
                                 "\": Fast DDS refused the DataWriter (see the fastdds log lines)");
    }
}

Publication::~Publication()
{
    writer_->set_listener(nullptr);
    // Emptied first, under the writer's own lock: Fast DDS 2.9.1 releases a
    // deleted writer's changes while its heartbeat event can still run, which
    // then walks the released changes' sequence numbers as holes in the
    // history, one by one (seen spinning for minutes after a 20,000-message
    // flow of 64 KiB). A deleted writer sends nothing more anyway.
    std::size_t removed = 0;
    writer_->clear_history(&removed);
    publisher_->delete_datawriter(writer_);
}

void Publication::publish(const moxel::OutgoingMessage& message)
{
    // A reader of this process that the writer hands the sample to at once
    // delivers it from its own thread, not from inside this call.
    const CallbackContext::Publishing publishing;
    std::lock_guard<std::mutex> lock(sample_mutex_);
    const bool in_latency_callback = CallbackContext::in_latency_callback();
    if (!first_published_)
    {
        // Readers of other DDS implementations are often volatile: they get
        // only what is written after they matched. (Not waited for inside a
        // latency-mode callback, which must not wait.)
        if (!in_latency_callback)
        {
            discovery_.wait_until_settled(topic_name_, first_publish_deadline_);
        }
        first_published_ = true;
    }

    // The stale history is dropped by the client's periodic check only: here
    // it would cost every publish a look at the writer's acknowledgments,
    // which halved a long flow's rate.
    // Assigned, not moved: the sample keeps its buffers from message to message.
    sample_.source().assign(message.source);
    sample_.dest().assign(message.dest);
    sample_.type().assign(message.type);
    sample_.aux1().assign(message.aux1);
    sample_.aux2().assign(message.aux2);
    const auto* bytes = static_cast<const uint8_t*>(message.data);
    sample_.data().assign(bytes, bytes + message.size);

    const ReturnCode_t result = write_sample();
    if (result == ReturnCode_t::RETCODE_OK)
    {
        if (!retained_since_)
        {
            retained_since_ = Discovery::Clock::now();
        }
        return;
    }
    if (result == ReturnCode_t::RETCODE_TIMEOUT || result == ReturnCode_t::RETCODE_OUT_OF_RESOURCES)
    {
        if (in_latency_callback && waits_itself_)
        {
            throw PublishTimeout("publish on topic \"" + topic_name_ +
                                 "\" inside a latency-mode callback found no room (" + std::to_string(history_depth) +
                                 " messages are waiting for acknowledgment) and does not wait there: the "
                                 "acknowledgments that make room come on the thread the callback runs on; the "
                                 "message was not sent");
        }
        throw PublishTimeout("publish on topic \"" + topic_name_ + "\" timed out: a subscriber has not made room for " +
                             std::to_string(blocking_ms_) + " ms (" + std::to_string(history_depth) +
                             " messages are waiting for acknowledgment); the message was not sent");
    }
    throw_dds_error(result, "publish on topic \"" + topic_name_ + "\" failed", "the message was not sent");
}

ReturnCode_t Publication::write_sample()
{
    ReturnCode_t result = writer_->write(&sample_, eprosima::fastrtps::rtps::c_InstanceHandle_Unknown);
    if (!waits_itself_ || result != ReturnCode_t::RETCODE_TIMEOUT || CallbackContext::in_latency_callback())
    {
        return result;
    }
    // The writer found its history full of messages a reader has not
    // acknowledged. Fast DDS 2.9.1 tells only when all are acknowledged, so
    // the write is tried again at that, or after a short look at most.
    const auto deadline = Discovery::Clock::now() + std::chrono::milliseconds(blocking_ms_);
    while (result == ReturnCode_t::RETCODE_TIMEOUT)
    {
        const auto now = Discovery::Clock::now();
        if (now >= deadline)
        {
            break;
        }
        const auto look = std::min<Discovery::Clock::duration>(deadline - now, room_look);
        writer_->wait_for_acknowledgments(to_duration(look));
        result = writer_->write(&sample_, eprosima::fastrtps::rtps::c_InstanceHandle_Unknown);
    }
    return result;
}

void Publication::drop_stale_history()
{
    std::unique_lock<std::mutex> lock(sample_mutex_, std::try_to_lock);
    if (!lock.owns_lock())
    {
        return;
    }
    // Fast DDS 2.9.1 offers only clear_history, which drops everything: so
    // only once the oldest is stale and all of it is acknowledged. What goes
    // with it that is younger is acknowledged by every reader there is; a
    // reader that joins later would take it only if it joined within the
    // window, and then gets what follows.
    // One check period early, so that what a late joiner finds is never older
    // than the window.
    if (!retained_since_ || Discovery::Clock::now() - *retained_since_ <= late_joiner_window - history_check_period ||
        writer_->wait_for_acknowledgments(to_duration(std::chrono::milliseconds(0))) != ReturnCode_t::RETCODE_OK)
    {
        return;
    }
    size_t removed = 0;
    if (writer_->clear_history(&removed) == ReturnCode_t::RETCODE_OK)
    {
        retained_since_.reset();
    }
}

bool Publication::wait_for_subscribers(std::size_t count, std::chrono::milliseconds timeout)
{
    return discovery_.wait_for_matched_readers(topic_name_, count, Discovery::Clock::now() + timeout);
}

bool Publication::wait_for_settled_subscribers(std::size_t count, std::chrono::milliseconds settle,
                                               std::chrono::milliseconds timeout)
{
    return discovery_.wait_for_settled_readers(topic_name_, count, settle, Discovery::Clock::now() + timeout);
}

moxel::MatchedSubscribers Publication::matched_subscribers() const
{
    return discovery_.matched_readers(topic_name_);
}

bool Publication::wait_for_acknowledgments(std::chrono::milliseconds timeout)
{
    return writer_->wait_for_acknowledgments(to_duration(timeout)) == ReturnCode_t::RETCODE_OK;
}

void Publication::on_publication_matched(DataWriter*, const PublicationMatchedStatus& info)
{
    const auto reader = eprosima::fastrtps::rtps::iHandle2GUID(info.last_subscription_handle);
    const bool matched = info.current_count_change > 0;
    discovery_.publisher_matched(topic_name_, reader, matched);
    log_("moxel: publisher on \"" + topic_name_ + "\" " + (matched ? "matched" : "unmatched") + " reader " +
         to_text(reader) + " of " + discovery_.describe_owner(reader) + " (" + std::to_string(info.current_count) +
         " matched)");
}

void Publication::on_offered_incompatible_qos(DataWriter*, const OfferedIncompatibleQosStatus& status)
{
    log_("moxel: publisher on \"" + topic_name_ + "\" cannot match a reader that requests incompatible QoS (policy id " +
         std::to_string(status.last_policy_id) + ")");
}

}  // namespace moxel::detail
