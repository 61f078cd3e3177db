#pragma once

#include "common/LogSink.h"
#include "discovery/Discovery.h"
#include "participant/Participant.h"
#include "participant/ParticipantSettings.h"
#include "wire/FieldFilter.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TopicDescription.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

namespace moxel::detail {

/// What a subscription is, so that another participant can make it again.
struct SubscriptionSpec
{
    std::string topic;
    std::string filter_expression;
    std::vector<std::string> filter_parameters;
};

/// One participant of a client and what the client's endpoints hang on: its
/// discovery (the listener, shared with the endpoints, which may outlast the
/// participant a moment in what they log), the wire type and the bus filter
/// registered, the publisher, the subscriber, the topics and filtered
/// topics. A client has one, and two while a new one takes over from it.
/// The destructor deletes everything on the participant, then the
/// participant: the endpoints on it must be gone first.
///
/// Not thread-safe: the client calls topic_named and description_for under its lock.
class ClientParticipant
{
public:
    /// The client's first participant: its settings chosen and logged.
    ClientParticipant(uint32_t domain, const std::string& name, LogSink& log, eprosima::fastdds::dds::TypeSupport& type,
                      FieldFilterFactory& filter_factory, const std::string& client_token);
    /// A participant that takes over, with `settings` renewed.
    ClientParticipant(uint32_t domain, ParticipantSettings settings, LogSink& log,
                      eprosima::fastdds::dds::TypeSupport& type, FieldFilterFactory& filter_factory,
                      const std::string& client_token);
    ~ClientParticipant();

    ClientParticipant(const ClientParticipant&) = delete;
    ClientParticipant& operator=(const ClientParticipant&) = delete;

    const std::shared_ptr<Discovery>& discovery() const { return discovery_; }
    const ParticipantSettings& settings() const { return participant_->settings(); }
    eprosima::fastrtps::rtps::GuidPrefix_t prefix() const { return participant_->get()->guid().guidPrefix; }
    eprosima::fastdds::dds::Publisher* publisher() const { return publisher_; }
    eprosima::fastdds::dds::Subscriber* subscriber() const { return subscriber_; }

    /// The topic named `topic_name`, made at its first use.
    eprosima::fastdds::dds::Topic* topic_named(const std::string& topic_name);

    /// What a subscription of `spec` reads: the topic, or a filtered topic
    /// (named with `view_number`) where it has a filter. Throws
    /// std::invalid_argument naming an expression that Fast DDS rejects.
    eprosima::fastdds::dds::TopicDescription* description_for(const SubscriptionSpec& spec, unsigned view_number);

    /// Deletes what description_for made, when the subscription on it could not be made.
    void forget_description(eprosima::fastdds::dds::TopicDescription* description);

private:
    void set_up(eprosima::fastdds::dds::TypeSupport& type);

    std::shared_ptr<Discovery> discovery_;
    FieldFilterFactory& filter_factory_;
    std::unique_ptr<Participant> participant_;
    bool filter_registered_ = false;
    eprosima::fastdds::dds::Publisher* publisher_ = nullptr;
    eprosima::fastdds::dds::Subscriber* subscriber_ = nullptr;
    std::map<std::string, eprosima::fastdds::dds::Topic*> topics_;
    std::string type_name_;
};

}  // namespace moxel::detail
