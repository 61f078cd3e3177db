#pragma once

#include "common/LogSink.h"
#include "discovery/Discovery.h"

#include <BusMessage.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/DataWriterListener.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/topic/Topic.hpp>

namespace moxel::detail {

/// How often publishers look for the stale part of what they retain for late
/// joiners, to drop it.
constexpr std::chrono::milliseconds history_check_period{100};

/// The one DataWriter of a client on one topic; while another participant
/// of the client takes over, one on each.
///
/// A take-over: the incoming participant's writer comes beside the current
/// one (add_incoming_writer) and matches the readers there; at the switch,
/// once the current writer's readers have acknowledged what it wrote (so
/// that a reader of both gets its messages before the incoming writer's),
/// `publish` goes on with the incoming writer, and the one left behind is
/// deleted once acknowledged. Readers see a new writer (its GUID, its
/// sequence numbers from 1), and the old one leave.
class Publication final
{
public:
    /// `first_publish_deadline`: the first message waits, at most until then,
    /// for discovery to settle, so that readers already on the bus get it.
    /// `waits_itself` (the latency mode): the writer never waits for room,
    /// and publish waits up to `blocking_ms` for it only outside a
    /// latency-mode callback.
    Publication(eprosima::fastdds::dds::Publisher* publisher, eprosima::fastdds::dds::Topic* topic,
                uint16_t blocking_ms, std::shared_ptr<Discovery> discovery, const LogSink& log,
                Discovery::Clock::time_point first_publish_deadline, bool waits_itself = false);
    ~Publication();

    Publication(const Publication&) = delete;
    Publication& operator=(const Publication&) = delete;

    /// Sends one message; its fields are copied into the writer's sample.
    void publish(const moxel::OutgoingMessage& message);

    bool wait_for_subscribers(std::size_t count, std::chrono::milliseconds timeout);
    bool wait_for_settled_subscribers(std::size_t count, std::chrono::milliseconds settle,
                                      std::chrono::milliseconds timeout);
    moxel::MatchedSubscribers matched_subscribers() const;
    bool wait_for_acknowledgments(std::chrono::milliseconds timeout);

    /// Drops what the writer retains for late joiners once it is older than
    /// the late-joiner window and every matched reader has acknowledged it:
    /// readers of any implementation that join later get nothing stale, and
    /// no reader loses a message it has not acknowledged. Does nothing while
    /// a publish is under way. Called periodically by the client.
    void drop_stale_history();

    /// A writer on the participant that takes over (its `publisher` and
    /// `topic` there), beside the current one. Throws std::runtime_error
    /// when Fast DDS refuses it.
    void add_incoming_writer(eprosima::fastdds::dds::Publisher* publisher, eprosima::fastdds::dds::Topic* topic,
                             std::shared_ptr<Discovery> discovery);

    /// Whether the incoming writer has matched every reader on the topic
    /// that the incoming participant's discovery announced; true without one.
    bool incoming_writer_caught_up() const;

    /// `publish` goes on with the incoming writer: once every reader of the
    /// current one has acknowledged what it wrote, or after `ack_wait`.
    /// A publish under way finishes first; others go on meanwhile.
    void switch_to_incoming_writer(std::chrono::milliseconds ack_wait);

    /// Deletes the writer that was switched away from, once its readers
    /// have acknowledged what it wrote or after `ack_wait`; or the incoming
    /// one where no switch came (the take-over was given up).
    void drop_writer_left_behind(std::chrono::milliseconds ack_wait);

private:
    struct Writer;
    /// Writes sample_ (sample_mutex_ held), waiting for room as the client's
    /// setting and the calling thread allow.
    eprosima::fastrtps::types::ReturnCode_t write_sample();
    std::unique_ptr<Writer> make_writer(eprosima::fastdds::dds::Publisher* publisher,
                                        eprosima::fastdds::dds::Topic* topic, std::shared_ptr<Discovery> discovery);
    std::shared_ptr<Discovery> current_discovery() const;
    /// Runs `wait` on the current writer's discovery, and again on the next
    /// one's when a take-over ends it meanwhile.
    template <typename Wait>
    bool on_current_discovery(Wait&& wait) const;
    void on_publication_matched(Writer& writer, const eprosima::fastdds::dds::PublicationMatchedStatus& info);

    std::string topic_name_;
    uint16_t blocking_ms_;
    bool waits_itself_;
    const LogSink& log_;
    Discovery::Clock::time_point first_publish_deadline_;

    std::mutex sample_mutex_;  // guards the members below, and the current writer's history
    BusMessage sample_;
    bool first_published_ = false;
    /// When the oldest message still in the writer's history was published.
    std::optional<Discovery::Clock::time_point> retained_since_;

    /// The writers: changed under sample_mutex_ and writers_mutex_ (held
    /// alone, shared, by the waits for acknowledgments).
    mutable std::shared_mutex writers_mutex_;
    std::unique_ptr<Writer> current_;
    std::unique_ptr<Writer> incoming_;
    std::unique_ptr<Writer> left_behind_;
};

}  // namespace moxel::detail
