#pragma once

#include "Discovery.h"
#include "moxel/detail/LogSink.h"

#include <BusMessage.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/DataWriterListener.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/topic/Topic.hpp>

namespace moxel::detail {

/// The one DataWriter of a client on one topic.
class Publication final : public eprosima::fastdds::dds::DataWriterListener
{
public:
    /// `first_publish_deadline`: the first message waits, at most until then,
    /// for discovery to settle, so that readers already on the bus get it.
    Publication(eprosima::fastdds::dds::Publisher* publisher, eprosima::fastdds::dds::Topic* topic,
                uint16_t blocking_ms, Discovery& discovery, const LogSink& log,
                Discovery::Clock::time_point first_publish_deadline);
    ~Publication() override;

    Publication(const Publication&) = delete;
    Publication& operator=(const Publication&) = delete;

    void publish(std::string&& source, std::string&& dest, std::string&& type, const uint8_t* data,
                 std::size_t length, std::string&& aux1, std::string&& aux2);

    bool wait_for_subscribers(std::size_t count, std::chrono::milliseconds timeout);
    bool wait_for_acknowledgments(std::chrono::milliseconds timeout);

    void on_publication_matched(eprosima::fastdds::dds::DataWriter* writer,
                                const eprosima::fastdds::dds::PublicationMatchedStatus& info) override;
    void on_offered_incompatible_qos(eprosima::fastdds::dds::DataWriter* writer,
                                     const eprosima::fastdds::dds::OfferedIncompatibleQosStatus& status) override;

private:
    eprosima::fastdds::dds::Publisher* publisher_;
    std::string topic_name_;
    uint16_t blocking_ms_;
    Discovery& discovery_;
    const LogSink& log_;
    Discovery::Clock::time_point first_publish_deadline_;
    eprosima::fastdds::dds::DataWriter* writer_ = nullptr;

    std::mutex sample_mutex_;  // guards sample_ and first_published_
    BusMessage sample_;
    bool first_published_ = false;
};

}  // namespace moxel::detail
