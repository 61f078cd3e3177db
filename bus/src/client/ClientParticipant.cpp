#include "client/ClientParticipant.h"

#include "common/DdsErrors.h"

#include <stdexcept>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/topic/ContentFilteredTopic.hpp>

namespace moxel::detail {

using namespace eprosima::fastdds::dds;

ClientParticipant::ClientParticipant(uint32_t domain, const std::string& name, LogSink& log, TypeSupport& type,
                                     FieldFilterFactory& filter_factory, const std::string& client_token)
    : discovery_(std::make_shared<Discovery>(log)), filter_factory_(filter_factory)
{
    // Before the participant exists: it discovers the client's other one at once.
    discovery_->set_own_client(client_token);
    ParticipantOptions options;
    options.client_token = client_token;
    participant_ = std::make_unique<Participant>(domain, name, log, discovery_.get(), StatusMask::none(), options);
    set_up(type);
}

ClientParticipant::ClientParticipant(uint32_t domain, ParticipantSettings settings, LogSink& log, TypeSupport& type,
                                     FieldFilterFactory& filter_factory, const std::string& client_token)
    : discovery_(std::make_shared<Discovery>(log)), filter_factory_(filter_factory)
{
    // Before the participant exists: it discovers the client's other one at once.
    discovery_->set_own_client(client_token);
    ParticipantOptions options;
    options.client_token = client_token;
    participant_ = std::make_unique<Participant>(domain, std::move(settings), log, discovery_.get(),
                                                 StatusMask::none(), options);
    set_up(type);
}

void ClientParticipant::set_up(TypeSupport& type)
{
    const std::string name = settings().qos.name().to_string();
    type_name_ = type.get_type_name();
    discovery_->set_local_prefix(prefix());
    if (settings().security)
    {
        discovery_->security().enable(settings().security);
    }
    try
    {
        check_dds(type.register_type(participant_->get()),
                  "participant \"" + name + "\" cannot register the type \"moxel::BusMessage\"");
        check_dds((*participant_)->register_content_filter_factory(FieldFilterFactory::class_name, &filter_factory_),
                  "participant \"" + name + "\" cannot register the bus content filter");
        filter_registered_ = true;
        publisher_ = (*participant_)->create_publisher(PUBLISHER_QOS_DEFAULT);
        // Readers are enabled by their subscription, once it can take from them.
        SubscriberQos subscriber_qos = SUBSCRIBER_QOS_DEFAULT;
        subscriber_qos.entity_factory().autoenable_created_entities = false;
        subscriber_ = (*participant_)->create_subscriber(subscriber_qos);
        if (publisher_ == nullptr || subscriber_ == nullptr)
        {
            throw std::runtime_error("cannot create the publisher and subscriber of participant \"" + name + "\"");
        }
    }
    catch (...)
    {
        participant_->delete_contained_entities();
        if (filter_registered_)
        {
            (*participant_)->unregister_content_filter_factory(FieldFilterFactory::class_name);
        }
        throw;
    }
}

ClientParticipant::~ClientParticipant()
{
    // What the participant holds (the filter factory last among them), then the participant.
    participant_->delete_contained_entities();
    if (filter_registered_)
    {
        (*participant_)->unregister_content_filter_factory(FieldFilterFactory::class_name);
    }
    participant_.reset();
}

Topic* ClientParticipant::topic_named(const std::string& topic_name)
{
    auto it = topics_.find(topic_name);
    if (it != topics_.end())
    {
        return it->second;
    }
    Topic* topic = (*participant_)->create_topic(topic_name, type_name_, TOPIC_QOS_DEFAULT);
    if (topic == nullptr)
    {
        throw std::invalid_argument("cannot create the topic \"" + topic_name +
                                    "\": Fast DDS refused it (see the fastdds log lines)");
    }
    topics_.emplace(topic_name, topic);
    return topic;
}

TopicDescription* ClientParticipant::description_for(const SubscriptionSpec& spec, unsigned view_number)
{
    Topic* topic = topic_named(spec.topic);
    if (spec.filter_expression.empty())
    {
        return topic;
    }
    // Forms the bus filter evaluates from the bytes stay with it; any
    // other expression goes to Fast DDS's DDS-SQL filter, which knows the
    // whole grammar (and rejects what is not in it).
    const char* filter_class = FieldFilter::compile(spec.filter_expression, spec.filter_parameters)
                                   ? FieldFilterFactory::class_name
                                   : FASTDDS_SQLFILTER_NAME;
    // Each filtered topic needs a name of its own, different from the topic's.
    const std::string view_name = spec.topic + "/moxel-filter-" + std::to_string(view_number);
    ContentFilteredTopic* view = (*participant_)->create_contentfilteredtopic(
        view_name, topic, spec.filter_expression, spec.filter_parameters, filter_class);
    if (view == nullptr)
    {
        throw std::invalid_argument("invalid filter expression \"" + spec.filter_expression + "\" on topic \"" +
                                    spec.topic + "\"" +
                                    (spec.filter_parameters.empty() ? std::string() : " with its parameters") +
                                    ": Fast DDS's DDS-SQL filter rejected it");
    }
    return view;
}

void ClientParticipant::forget_description(TopicDescription* description)
{
    if (topics_.count(description->get_name()) == 0)
    {
        (*participant_)->delete_contentfilteredtopic(static_cast<ContentFilteredTopic*>(description));
    }
}

}  // namespace moxel::detail
