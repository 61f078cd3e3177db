#pragma once

#include "common/LogSink.h"
#include "discovery/Discovery.h"

#include <BusMessage.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/DataWriterListener.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/topic/Topic.hpp>

namespace moxel::detail {

/// How often publishers look for the stale part of what they retain for late
/// joiners, to drop it.
constexpr std::chrono::milliseconds history_check_period{100};

/// The one DataWriter of a client on one topic.
class Publication final : public eprosima::fastdds::dds::DataWriterListener
{
public:
    /// `first_publish_deadline`: the first message waits, at most until then,
    /// for discovery to settle, so that readers already on the bus get it.
    /// `waits_itself` (the latency mode): the writer never waits for room,
    /// and publish waits up to `blocking_ms` for it only outside a
    /// latency-mode callback.
    Publication(eprosima::fastdds::dds::Publisher* publisher, eprosima::fastdds::dds::Topic* topic,
                uint16_t blocking_ms, Discovery& discovery, const LogSink& log,
                Discovery::Clock::time_point first_publish_deadline, bool waits_itself = false);
    ~Publication() override;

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

    void on_publication_matched(eprosima::fastdds::dds::DataWriter* writer,
                                const eprosima::fastdds::dds::PublicationMatchedStatus& info) override;
    void on_offered_incompatible_qos(eprosima::fastdds::dds::DataWriter* writer,
                                     const eprosima::fastdds::dds::OfferedIncompatibleQosStatus& status) override;

private:
    /// Writes sample_ (sample_mutex_ held), waiting for room as the client's
    /// setting and the calling thread allow.
    eprosima::fastrtps::types::ReturnCode_t write_sample();

    eprosima::fastdds::dds::Publisher* publisher_;
    std::string topic_name_;
    uint16_t blocking_ms_;
    bool waits_itself_;
    Discovery& discovery_;
    const LogSink& log_;
    Discovery::Clock::time_point first_publish_deadline_;
    eprosima::fastdds::dds::DataWriter* writer_ = nullptr;

    std::mutex sample_mutex_;  // guards the members below, and the writer's history
    BusMessage sample_;
    bool first_published_ = false;
    /// When the oldest message still in the writer's history was published.
    std::optional<Discovery::Clock::time_point> retained_since_;
};

}  // namespace moxel::detail
