#include "pubsub/Publication.h"

#include "common/DdsErrors.h"
#include "common/DdsTime.h"
#include "moxel/Errors.h"
#include "pubsub/CallbackContext.h"
#include "pubsub/EndpointQos.h"

#include <algorithm>
#include <stdexcept>

#include <fastdds/rtps/common/InstanceHandle.h>

namespace moxel::detail {
namespace {

using namespace eprosima::fastdds::dds;
using eprosima::fastrtps::types::ReturnCode_t;

// A wait for acknowledgments looks at most this long at one writer before
// it looks again at which writers there are: a take-over may have come.
constexpr std::chrono::milliseconds acknowledgment_slice{100};

/// How long a publish that waits for room itself waits before it tries again.
constexpr std::chrono::milliseconds room_look{1};

}  // namespace

/// One DataWriter of the publication, on one participant, with its listener.
struct Publication::Writer
{
    struct Listener final : DataWriterListener
    {
        Listener(Publication& owner, Writer& writer) : owner(owner), writer(writer) {}
        void on_publication_matched(DataWriter*, const PublicationMatchedStatus& info) override
        {
            owner.on_publication_matched(writer, info);
        }
        void on_offered_incompatible_qos(DataWriter*, const OfferedIncompatibleQosStatus& status) override
        {
            owner.log_("moxel: publisher on \"" + owner.topic_name_ +
                       "\" cannot match a reader that requests incompatible QoS (policy id " +
                       std::to_string(status.last_policy_id) + ")");
        }
        Publication& owner;
        Writer& writer;
    };

    Writer(Publication& owner, Publisher* publisher, std::shared_ptr<Discovery> discovery)
        : publisher(publisher), discovery(std::move(discovery)), listener(owner, *this)
    {
    }

    ~Writer()
    {
        if (writer == nullptr)
        {
            return;
        }
        writer->set_listener(nullptr);
        // Emptied first, under the writer's own lock: Fast DDS 2.9.1 releases a
        // deleted writer's changes while its heartbeat event can still run, which
        // then walks the released changes' sequence numbers as holes in the
        // history, one by one (seen spinning for minutes after a 20,000-message
        // flow of 64 KiB). A deleted writer sends nothing more anyway.
        std::size_t removed = 0;
        writer->clear_history(&removed);
        publisher->delete_datawriter(writer);
    }

    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    Publisher* publisher;
    std::shared_ptr<Discovery> discovery;
    Listener listener;
    DataWriter* writer = nullptr;
};

Publication::Publication(Publisher* publisher, Topic* topic, uint16_t blocking_ms,
                         std::shared_ptr<Discovery> discovery, const LogSink& log,
                         Discovery::Clock::time_point first_publish_deadline, bool waits_itself)
    : topic_name_(topic->get_name())
    , blocking_ms_(blocking_ms)
    , waits_itself_(waits_itself)
    , log_(log)
    , first_publish_deadline_(first_publish_deadline)
    , current_(make_writer(publisher, topic, std::move(discovery)))
{
}

Publication::~Publication() = default;

std::unique_ptr<Publication::Writer> Publication::make_writer(Publisher* publisher, Topic* topic,
                                                              std::shared_ptr<Discovery> discovery)
{
    auto writer = std::make_unique<Writer>(*this, publisher, std::move(discovery));
    // A writer that waits for room itself would wait on a latency-mode
    // callback's thread too, for acknowledgments that only this thread
    // brings: this one never waits, and publish waits where it may.
    writer->writer = publisher->create_datawriter(topic, writer_qos(waits_itself_ ? 0 : blocking_ms_),
                                                  &writer->listener, StatusMask::all());
    if (writer->writer == nullptr)
    {
        throw std::runtime_error("cannot create a publisher on topic \"" + topic_name_ +
                                 "\": Fast DDS refused the DataWriter (see the fastdds log lines)");
    }
    return writer;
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
            on_current_discovery([&](Discovery& discovery) {
                discovery.wait_until_settled(topic_name_, first_publish_deadline_);
                return true;
            });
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
    DataWriter* writer = current_->writer;
    ReturnCode_t result = writer->write(&sample_, eprosima::fastrtps::rtps::c_InstanceHandle_Unknown);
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
        writer->wait_for_acknowledgments(to_duration(look));
        result = writer->write(&sample_, eprosima::fastrtps::rtps::c_InstanceHandle_Unknown);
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
    DataWriter* writer = current_->writer;
    // Fast DDS 2.9.1 offers only clear_history, which drops everything: so
    // only once the oldest is stale and all of it is acknowledged. What goes
    // with it that is younger is acknowledged by every reader there is; a
    // reader that joins later would take it only if it joined within the
    // window, and then gets what follows.
    // One check period early, so that what a late joiner finds is never older
    // than the window.
    if (!retained_since_ || Discovery::Clock::now() - *retained_since_ <= late_joiner_window - history_check_period ||
        writer->wait_for_acknowledgments(to_duration(std::chrono::milliseconds(0))) != ReturnCode_t::RETCODE_OK)
    {
        return;
    }
    size_t removed = 0;
    if (writer->clear_history(&removed) == ReturnCode_t::RETCODE_OK)
    {
        retained_since_.reset();
    }
}

std::shared_ptr<Discovery> Publication::current_discovery() const
{
    std::shared_lock<std::shared_mutex> lock(writers_mutex_);
    return current_->discovery;
}

template <typename Wait>
bool Publication::on_current_discovery(Wait&& wait) const
{
    for (std::shared_ptr<Discovery> discovery = current_discovery();;)
    {
        const bool done = wait(*discovery);
        std::shared_ptr<Discovery> next = current_discovery();
        if (done || !discovery->retired() || next == discovery)
        {
            return done;
        }
        // A take-over ended the wait: it goes on with the participant that took over.
        discovery = std::move(next);
    }
}

bool Publication::wait_for_subscribers(std::size_t count, std::chrono::milliseconds timeout)
{
    const auto deadline = Discovery::Clock::now() + timeout;
    return on_current_discovery(
        [&](Discovery& discovery) { return discovery.wait_for_matched_readers(topic_name_, count, deadline); });
}

bool Publication::wait_for_settled_subscribers(std::size_t count, std::chrono::milliseconds settle,
                                               std::chrono::milliseconds timeout)
{
    const auto deadline = Discovery::Clock::now() + timeout;
    return on_current_discovery([&](Discovery& discovery) {
        return discovery.wait_for_settled_readers(topic_name_, count, settle, deadline);
    });
}

moxel::MatchedSubscribers Publication::matched_subscribers() const
{
    return current_discovery()->matched_readers(topic_name_);
}

bool Publication::wait_for_acknowledgments(std::chrono::milliseconds timeout)
{
    const auto deadline = Discovery::Clock::now() + timeout;
    // The writer left behind by a take-over first, while it is there: what
    // it wrote was published on the topic too.
    bool left_behind_acknowledged = false;
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Discovery::Clock::now());
        bool on_left_behind = false;
        ReturnCode_t result = ReturnCode_t::RETCODE_OK;
        {
            std::shared_lock<std::shared_mutex> lock(writers_mutex_);
            on_left_behind = !left_behind_acknowledged && left_behind_ != nullptr;
            DataWriter* writer = on_left_behind ? left_behind_->writer : current_->writer;
            result = writer->wait_for_acknowledgments(
                to_duration(std::clamp(left, std::chrono::milliseconds(0), acknowledgment_slice)));
        }
        if (result == ReturnCode_t::RETCODE_OK)
        {
            if (!on_left_behind)
            {
                return true;
            }
            left_behind_acknowledged = true;
            continue;
        }
        if (Discovery::Clock::now() >= deadline)
        {
            return false;
        }
    }
}

void Publication::add_incoming_writer(Publisher* publisher, Topic* topic, std::shared_ptr<Discovery> discovery)
{
    std::unique_ptr<Writer> writer = make_writer(publisher, topic, std::move(discovery));
    std::unique_lock<std::shared_mutex> lock(writers_mutex_);
    incoming_ = std::move(writer);
}

bool Publication::incoming_writer_caught_up() const
{
    std::shared_lock<std::shared_mutex> lock(writers_mutex_);
    return incoming_ == nullptr || incoming_->discovery->matched_every_reader(topic_name_);
}

void Publication::switch_to_incoming_writer(std::chrono::milliseconds ack_wait)
{
    const auto deadline = Discovery::Clock::now() + ack_wait;
    DataWriter* current = nullptr;
    {
        std::shared_lock<std::shared_mutex> lock(writers_mutex_);
        if (incoming_ == nullptr)
        {
            return;
        }
        current = current_->writer;
    }
    // Publishes go on with the current writer while its readers catch up;
    // the lock is taken only for the last look and the switch.
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Discovery::Clock::now());
        current->wait_for_acknowledgments(to_duration(std::max(left, std::chrono::milliseconds(0))));
        std::lock_guard<std::mutex> sample_lock(sample_mutex_);
        // What was published meanwhile counts too.
        const bool acknowledged =
            current->wait_for_acknowledgments(to_duration(std::chrono::milliseconds(0))) == ReturnCode_t::RETCODE_OK;
        if (acknowledged || Discovery::Clock::now() >= deadline)
        {
            std::unique_lock<std::shared_mutex> lock(writers_mutex_);
            left_behind_ = std::move(current_);
            current_ = std::move(incoming_);
            retained_since_.reset();
            return;
        }
    }
}

void Publication::drop_writer_left_behind(std::chrono::milliseconds ack_wait)
{
    std::unique_ptr<Writer> gone;
    {
        std::shared_lock<std::shared_mutex> lock(writers_mutex_);
        if (left_behind_ != nullptr)
        {
            left_behind_->writer->wait_for_acknowledgments(to_duration(ack_wait));
        }
    }
    {
        std::unique_lock<std::shared_mutex> lock(writers_mutex_);
        gone = std::move(incoming_ != nullptr ? incoming_ : left_behind_);
        // Deleted under the lock: no wait for acknowledgments is inside it.
        gone.reset();
    }
}

void Publication::on_publication_matched(Writer& writer, const PublicationMatchedStatus& info)
{
    const auto reader = eprosima::fastrtps::rtps::iHandle2GUID(info.last_subscription_handle);
    const bool matched = info.current_count_change > 0;
    writer.discovery->publisher_matched(topic_name_, reader, matched);
    log_("moxel: publisher on \"" + topic_name_ + "\" " + (matched ? "matched" : "unmatched") + " reader " +
         to_text(reader) + " of " + writer.discovery->describe_owner(reader) + " (" +
         std::to_string(info.current_count) + " matched)");
}

}  // namespace moxel::detail
