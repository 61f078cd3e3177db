// The reference: plain Fast DDS with the bus client's wire type, participant
// settings and endpoint QoS, and nothing of the client on top.
#include "BenchTransport.h"

#include "common/DdsTime.h"
#include "common/LogSink.h"
#include "participant/Participant.h"
#include "pubsub/EndpointQos.h"

#include <BusMessagePubSubTypes.h>
#include <BusMessageTypeObject.h>

#include <stdexcept>
#include <thread>

#include <fastdds/dds/core/status/StatusMask.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/ContentFilteredTopic.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/rtps/common/InstanceHandle.h>

using namespace eprosima::fastdds::dds;
using eprosima::fastrtps::types::ReturnCode_t;

namespace moxel_bench {
namespace {

class RawFastddsTransport final : public BenchTransport, private DataReaderListener
{
public:
    RawFastddsTransport(const TransportOptions& options, ReceiveFunction on_receive)
        : on_receive_(std::move(on_receive))
        , source_(options.participant_name)
        // The participant a client would have here (settings, shared memory,
        // segment size), unless the scenario sets the segment.
        , participant_(options.domain, options.participant_name, log_, nullptr,
                       eprosima::fastdds::dds::StatusMask::none(), {options.segment_size})
    {
        static const bool type_object_registered = [] {
            registerBusMessageTypes();  // DDS-SQL filters need the TypeObject
            return true;
        }();
        (void)type_object_registered;

        type_.get()->auto_fill_type_information(false);
        type_.get()->auto_fill_type_object(false);
        type_.register_type(participant_.get());
        if (!options.send_topic.empty())
        {
            Topic* topic = participant_->create_topic(options.send_topic, type_.get_type_name(), TOPIC_QOS_DEFAULT);
            publisher_ = participant_->create_publisher(PUBLISHER_QOS_DEFAULT);
            writer_ = publisher_->create_datawriter(topic, moxel::detail::writer_qos(bench_blocking_ms));
            if (writer_ == nullptr)
            {
                throw std::runtime_error("cannot create the raw DataWriter on \"" + options.send_topic + "\"");
            }
        }
        if (!options.receive_topic.empty())
        {
            Topic* topic = participant_->create_topic(options.receive_topic, type_.get_type_name(), TOPIC_QOS_DEFAULT);
            TopicDescription* description = topic;
            if (!options.filter.empty())
            {
                description = participant_->create_contentfilteredtopic(options.receive_topic + "_filtered", topic,
                                                                        options.filter, {}, FASTDDS_SQLFILTER_NAME);
                if (description == nullptr)
                {
                    throw std::runtime_error("Fast DDS refused the DDS-SQL filter \"" + options.filter + "\"");
                }
            }
            subscriber_ = participant_->create_subscriber(SUBSCRIBER_QOS_DEFAULT);
            reader_ = subscriber_->create_datareader(description, moxel::detail::reader_qos(), this,
                                                     StatusMask::data_available());
            if (reader_ == nullptr)
            {
                throw std::runtime_error("cannot create the raw DataReader on \"" + options.receive_topic + "\"");
            }
        }
    }

    ~RawFastddsTransport() override
    {
        if (reader_ != nullptr)
        {
            reader_->set_listener(nullptr);
        }
        // As the client's Publication does: Fast DDS 2.9.1's heartbeat can walk
        // a deleted writer's released changes for minutes.
        if (writer_ != nullptr)
        {
            std::size_t removed = 0;
            writer_->clear_history(&removed);
        }
    }

    void send(const std::string& dest, const std::string& type, const uint8_t* data, std::size_t size) override
    {
        sample_.source(source_);
        sample_.dest(dest);
        sample_.type(type);
        sample_.data().assign(data, data + size);
        if (writer_->write(&sample_, eprosima::fastrtps::rtps::c_InstanceHandle_Unknown) != ReturnCode_t::RETCODE_OK)
        {
            throw std::runtime_error("the raw DataWriter refused a sample (history full for 30 s)");
        }
    }

    bool wait_for_acknowledgments(std::chrono::milliseconds timeout) override
    {
        return writer_->wait_for_acknowledgments(moxel::detail::to_duration(timeout)) == ReturnCode_t::RETCODE_OK;
    }

    bool wait_for_peer(std::chrono::milliseconds timeout) override
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        PublicationMatchedStatus status;
        while (writer_->get_publication_matched_status(status) == ReturnCode_t::RETCODE_OK && status.current_count < 1)
        {
            if (std::chrono::steady_clock::now() >= deadline)
            {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    void on_data_available(DataReader* reader) override
    {
        SampleInfo info;
        while (reader->take_next_sample(&received_, &info) == ReturnCode_t::RETCODE_OK)
        {
            if (info.valid_data)
            {
                on_receive_(BenchMessage{received_.dest(), received_.type(), received_.data().data(),
                                         received_.data().size()});
            }
        }
    }

    ReceiveFunction on_receive_;
    std::string source_;
    TypeSupport type_{new moxel::BusMessagePubSubType()};
    moxel::detail::LogSink log_{[](const std::string&) {}};
    // Owns every entity below and deletes them with itself.
    moxel::detail::Participant participant_;
    Publisher* publisher_ = nullptr;
    Subscriber* subscriber_ = nullptr;
    DataWriter* writer_ = nullptr;
    DataReader* reader_ = nullptr;
    moxel::BusMessage sample_;
    moxel::BusMessage received_;
};

}  // namespace

std::unique_ptr<BenchTransport> make_raw_transport(const TransportOptions& options, ReceiveFunction on_receive)
{
    return std::make_unique<RawFastddsTransport>(options, std::move(on_receive));
}

}  // namespace moxel_bench
