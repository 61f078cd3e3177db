#include "moxel/Moxel.h"

#include "moxel/BusSurvey.h"

#include "common/DdsErrors.h"
#include "common/LogSink.h"
#include "common/PeriodicTask.h"
#include "discovery/Discovery.h"
#include "participant/Participant.h"
#include "pubsub/CallbackContext.h"
#include "pubsub/Publication.h"
#include "pubsub/Subscription.h"
#include "security/Credentials.h"
#include "wire/FieldFilter.h"
#include "wire/WireType.h"

#include <BusMessagePubSubTypes.h>
#include <BusMessageTypeObject.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string_view>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/ContentFilteredTopic.hpp>
#include <fastdds/dds/topic/Topic.hpp>

using namespace eprosima::fastdds::dds;
using namespace moxel::detail;

namespace {

// The first message of each publisher waits at most this long after the
// participant was created for discovery to settle.
constexpr std::chrono::milliseconds startup_discovery_wait{500};


void register_type_object_once()
{
    // Fast DDS's DDS-SQL filter needs the TypeObject; the generated code would
    // register it only lazily, after the first filtered topic had failed.
    static const bool registered = [] {
        registerBusMessageTypes();
        return true;
    }();
    (void)registered;
}

// A DDS string ends at its first NUL: a topic, name or text holding one
// would be cut short on the wire, or dropped by every reader as malformed.
void refuse_nul(std::string_view text, const std::string& what)
{
    const std::size_t at = text.find('\0');
    if (at == std::string::npos)
    {
        return;
    }
    std::string shown;
    for (const char c : text)
    {
        shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    }
    throw std::invalid_argument(what + " \"" + shown + "\" holds a NUL at position " + std::to_string(at) +
                                ", which a DDS string cannot carry");
}

}  // namespace

struct Moxel::Impl
{
    Impl(uint32_t domain_id, const ClientSettings& settings, std::string participant_name, LogFunction log_function)
        : log(std::move(log_function))
        , discovery(log)
        , client_setting(settings.publish_wait_ms)
        , delivery(settings.delivery)
        , name(std::move(participant_name))
    {
        register_type_object_once();
        participant = std::make_unique<Participant>(domain_id, name, log, &discovery);
        try
        {
            start(domain_id);
        }
        catch (...)
        {
            stop();
            throw;
        }
    }

    ~Impl() { stop(); }

    void start(uint32_t domain_id)
    {
        created = std::chrono::steady_clock::now();
        discovery.set_local_prefix(participant->get()->guid().guidPrefix);
        if (participant->settings().security)
        {
            discovery.security().enable(participant->settings().security);
        }

        // Keep the TypeObject local: members of other DDS implementations
        // reject endpoints whose discovery data carries Fast DDS's type information.
        type_support.get()->auto_fill_type_information(false);
        type_support.get()->auto_fill_type_object(false);
        check_dds(type_support.register_type(participant->get()),
                  "participant \"" + name + "\" cannot register the type \"moxel::BusMessage\"");
        check_dds((*participant)->register_content_filter_factory(FieldFilterFactory::class_name, &filter_factory),
                  "participant \"" + name + "\" cannot register the bus content filter");
        filter_registered = true;

        publisher = (*participant)->create_publisher(PUBLISHER_QOS_DEFAULT);
        // Readers are enabled by their subscription, once it can take from them.
        SubscriberQos subscriber_qos = SUBSCRIBER_QOS_DEFAULT;
        subscriber_qos.entity_factory().autoenable_created_entities = false;
        subscriber = (*participant)->create_subscriber(subscriber_qos);
        if (publisher == nullptr || subscriber == nullptr)
        {
            throw std::runtime_error("cannot create the publisher and subscriber of participant \"" + name + "\"");
        }
        log("moxel: participant \"" + name + "\" created on domain " + std::to_string(domain_id) + " (guid prefix " +
            to_text((*participant)->guid().guidPrefix) + ")");
        history_check = std::make_unique<PeriodicTask>("mx-history", history_check_period, [this] {
            std::lock_guard<std::mutex> lock(mutex);
            for (auto& [topic, publication] : publications)
            {
                publication->drop_stale_history();
            }
        });
    }

    // Endpoints, then what the participant holds (the filter factory last
    // among them), then the participant. Deliveries end first, so that no
    // callback publishes on a publication being deleted; the writers go
    // before the readers, as a reader deleted while a writer of this same
    // process still matches it makes Fast DDS 2.9.1 warn ("Automatically
    // unmatching on ~WriterProxy") at every close of a client that reads
    // what it writes.
    void stop()
    {
        log.open("moxel: participant \"" + name + "\" is closing");
        history_check.reset();
        for (auto& subscription : subscriptions)
        {
            subscription->stop_delivery();
        }
        last_publication = nullptr;
        publications.clear();
        subscriptions.clear();
        if (!participant)
        {
            return;
        }
        participant->delete_contained_entities();
        if (filter_registered)
        {
            (*participant)->unregister_content_filter_factory(FieldFilterFactory::class_name);
        }
        participant.reset();
    }

    // On a secure bus, a refusal of the permissions named here: Fast DDS
    // would only refuse the endpoint, without a reason.
    void check_permission(const std::string& topic, bool publish)
    {
        const auto& identity = participant->settings().security;
        if (!identity || identity->may(topic, publish))
        {
            return;
        }
        const std::string what = std::string(publish ? "publishing on" : "subscribing to") + " topic \"" + topic +
                                 "\" is denied by the permissions of member \"" + name + "\" (certificate \"" +
                                 identity->subject + "\", \"" + identity->permissions_file + "\")";
        log("moxel: " + what);
        throw moxel::PermissionDenied("cannot " + std::string(publish ? "publish on" : "subscribe to") + " topic \"" +
                                      topic + "\": " + what);
    }

    // Publications live as long as the client, so the reference outlasts the lock.
    Publication& publication_on(const std::string& topic)
    {
        // A sender mostly publishes on the topic it published on last: its
        // entry, which stays as long as the client, needs no lock or search.
        if (const PublicationMap::value_type* last = last_publication.load(std::memory_order_acquire);
            last != nullptr && last->first == topic)
        {
            return *last->second;
        }
        std::lock_guard<std::mutex> lock(mutex);
        auto it = publications.find(topic);
        if (it == publications.end())
        {
            throw std::invalid_argument("cannot publish on topic \"" + topic + "\": create_pub was not called for it");
        }
        last_publication.store(&*it, std::memory_order_release);
        return *it->second;
    }

    // Caller holds `mutex`.
    Topic* topic_named(const std::string& topic_name)
    {
        auto it = topics.find(topic_name);
        if (it != topics.end())
        {
            return it->second;
        }
        Topic* topic = (*participant)->create_topic(topic_name, type_support.get_type_name(), TOPIC_QOS_DEFAULT);
        if (topic == nullptr)
        {
            throw std::invalid_argument("cannot create the topic \"" + topic_name +
                                        "\": Fast DDS refused it (see the fastdds log lines)");
        }
        topics.emplace(topic_name, topic);
        return topic;
    }

    // Caller holds `mutex`.
    TopicDescription* filtered_view(Topic* topic, const std::string& topic_name, const std::string& expression,
                                    const std::vector<std::string>& parameters)
    {
        if (expression.empty())
        {
            return topic;
        }
        // Forms the bus filter evaluates from the bytes stay with it; any
        // other expression goes to Fast DDS's DDS-SQL filter, which knows the
        // whole grammar (and rejects what is not in it).
        const char* filter_class = FieldFilter::compile(expression, parameters) ? FieldFilterFactory::class_name
                                                                                : FASTDDS_SQLFILTER_NAME;
        // Each filtered topic needs a name of its own, different from the topic's.
        const std::string view_name = topic_name + "/moxel-filter-" + std::to_string(++filtered_views);
        ContentFilteredTopic* view =
            (*participant)->create_contentfilteredtopic(view_name, topic, expression, parameters, filter_class);
        if (view == nullptr)
        {
            throw std::invalid_argument("invalid filter expression \"" + expression + "\" on topic \"" + topic_name +
                                        "\"" + (parameters.empty() ? std::string() : " with its parameters") +
                                        ": Fast DDS's DDS-SQL filter rejected it");
        }
        return view;
    }

    void subscribe(std::string topic, MessageFunction on_message, WireSampleFunction on_sample,
                   const std::string& filter_expression, const std::vector<std::string>& filter_parameters)
    {
        refuse_nul(topic, "topic name");
        check_permission(topic, false);
        std::lock_guard<std::mutex> lock(mutex);
        TopicDescription* description = filtered_view(topic_named(topic), topic, filter_expression, filter_parameters);
        try
        {
            subscriptions.push_back(std::make_unique<Subscription>(subscriber, description, topic,
                                                                   std::move(on_message), std::move(on_sample),
                                                                   discovery, log, delivery));
        }
        catch (...)
        {
            if (description != topics[topic])
            {
                (*participant)->delete_contentfilteredtopic(static_cast<ContentFilteredTopic*>(description));
            }
            throw;
        }
        log("moxel: subscription to \"" + topic + "\" created" +
            (filter_expression.empty() ? std::string(", unfiltered") : ", filter \"" + filter_expression + "\""));
    }

    LogSink log;
    Discovery discovery;
    uint16_t client_setting;
    moxel::Delivery delivery;
    std::string name;
    TypeSupport type_support{new WireType()};
    FieldFilterFactory filter_factory;
    std::unique_ptr<Participant> participant;
    bool filter_registered = false;
    Publisher* publisher = nullptr;
    Subscriber* subscriber = nullptr;
    std::chrono::steady_clock::time_point created;

    std::mutex mutex;  // guards the maps below
    std::map<std::string, Topic*> topics;
    using PublicationMap = std::map<std::string, std::unique_ptr<Publication>>;
    PublicationMap publications;
    /// The entry publication_on found last (see there).
    std::atomic<const PublicationMap::value_type*> last_publication{nullptr};
    std::vector<std::unique_ptr<Subscription>> subscriptions;
    unsigned filtered_views = 0;
    // Last: it reads the publications until it is stopped.
    std::unique_ptr<PeriodicTask> history_check;
};

namespace {

std::string checked_name(std::string participant_name)
{
    refuse_nul(participant_name, "participant name");
    return participant_name;
}

uint32_t checked_domain(uint32_t domain_id)
{
    CallbackContext::refuse_in_latency_callback("the Moxel constructor");
    if (domain_id > Moxel::max_domain_id)
    {
        throw std::invalid_argument("domain " + std::to_string(domain_id) +
                                    " is beyond the DDS domains a participant can join (0 to " +
                                    std::to_string(Moxel::max_domain_id) + ")");
    }
    return domain_id;
}

}  // namespace

Moxel::Moxel(uint32_t domain_id, uint16_t client_setting, std::string participant_name, LogFunction log)
    : Moxel(domain_id, ClientSettings{client_setting, moxel::Delivery::delivery_thread}, std::move(participant_name),
            std::move(log))
{
}

Moxel::Moxel(uint32_t domain_id, const ClientSettings& settings, std::string participant_name, LogFunction log)
    : impl_(std::make_unique<Impl>(checked_domain(domain_id), settings, checked_name(std::move(participant_name)),
                                   std::move(log)))
{
}

Moxel::~Moxel()
{
    // The destructor waits for the client's threads, one of which is this one:
    // a clear stop rather than a hang.
    const bool own_thread = impl_->log.on_log_thread() ||
                            std::any_of(impl_->subscriptions.begin(), impl_->subscriptions.end(),
                                        [](const auto& subscription) { return subscription->on_delivery_thread(); });
    if (own_thread)
    {
        std::fputs("moxel: a client was destroyed from inside its own log or on_message callback, which would wait "
                   "for itself forever; the process stops\n",
                   stderr);
        std::abort();
    }
    if (CallbackContext::in_latency_callback())
    {
        std::fputs("moxel: a client was destroyed from inside a latency-mode callback, which runs on the thread that "
                   "brings its participant's messages and acknowledgments and may not wait for a client's threads; "
                   "the process stops\n",
                   stderr);
        std::abort();
    }
}

void Moxel::create_pub(std::string topic)
{
    CallbackContext::refuse_in_latency_callback("create_pub on topic \"" + topic + "\"");
    refuse_nul(topic, "topic name");
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->publications.count(topic) > 0)
    {
        return;
    }
    impl_->check_permission(topic, true);
    auto publication = std::make_unique<Publication>(
        impl_->publisher, impl_->topic_named(topic), impl_->client_setting, impl_->discovery, impl_->log,
        impl_->created + startup_discovery_wait, impl_->delivery == moxel::Delivery::receive_thread);
    impl_->publications.emplace(topic, std::move(publication));
    impl_->log("moxel: publisher on \"" + topic + "\" created");
}

void Moxel::create_sub(std::string topic, MessageFunction on_message, std::string filter_expression,
                       std::vector<std::string> filter_parameters)
{
    CallbackContext::refuse_in_latency_callback("create_sub on topic \"" + topic + "\"");
    if (!on_message)
    {
        throw std::invalid_argument("cannot subscribe to topic \"" + topic + "\": the message callback is empty");
    }
    impl_->subscribe(std::move(topic), std::move(on_message), {}, filter_expression, filter_parameters);
}

void Moxel::create_wire_sub(std::string topic, WireSampleFunction on_sample, std::string filter_expression,
                            std::vector<std::string> filter_parameters)
{
    CallbackContext::refuse_in_latency_callback("create_wire_sub on topic \"" + topic + "\"");
    if (!on_sample)
    {
        throw std::invalid_argument("cannot subscribe to topic \"" + topic + "\": the sample callback is empty");
    }
    // Before the readers exist: their first sample comes with its bytes.
    static_cast<WireType*>(impl_->type_support.get())->keep_wire_bytes();
    impl_->subscribe(std::move(topic), {}, std::move(on_sample), filter_expression, filter_parameters);
}

void Moxel::publish(std::string topic, std::string source, std::string dest, std::string type, void* data,
                    uint64_t length, std::string aux1, std::string aux2)
{
    if (length > max_payload_size)
    {
        throw std::invalid_argument("cannot publish on topic \"" + topic + "\": the payload of " + std::to_string(length) +
                                    " bytes exceeds the limit of " + std::to_string(max_payload_size) + " bytes");
    }
    publish(topic, OutgoingMessage{source, dest, type, aux1, aux2, data, static_cast<std::size_t>(length)});
}

void Moxel::publish(const std::string& topic, const OutgoingMessage& message)
{
    if (message.data == nullptr && message.size > 0)
    {
        throw std::invalid_argument("cannot publish on topic \"" + topic +
                                    "\": the payload pointer is null but its length is " +
                                    std::to_string(message.size) + " bytes");
    }
    if (message.size > max_payload_size)
    {
        throw std::invalid_argument("cannot publish on topic \"" + topic + "\": the payload of " +
                                    std::to_string(message.size) + " bytes exceeds the limit of " +
                                    std::to_string(max_payload_size) + " bytes");
    }
    for (const auto& [name, text] : {std::pair<const char*, std::string_view>{"source", message.source},
                                     {"dest", message.dest},
                                     {"type", message.type},
                                     {"aux1", message.aux1},
                                     {"aux2", message.aux2}})
    {
        if (text.find('\0') != std::string_view::npos)
        {
            refuse_nul(text, "cannot publish on topic \"" + topic + "\": " + name);
        }
    }
    impl_->publication_on(topic).publish(message);
}

bool Moxel::wait_for_subscribers(const std::string& topic, std::size_t count, std::chrono::milliseconds timeout)
{
    CallbackContext::refuse_in_latency_callback("wait_for_subscribers on topic \"" + topic + "\"");
    return impl_->publication_on(topic).wait_for_subscribers(count, timeout);
}

Moxel::MatchedSubscribers Moxel::matched_subscribers(const std::string& topic) const
{
    return impl_->publication_on(topic).matched_subscribers();
}

bool Moxel::wait_for_settled_subscribers(const std::string& topic, std::size_t count, std::chrono::milliseconds settle,
                                         std::chrono::milliseconds timeout)
{
    CallbackContext::refuse_in_latency_callback("wait_for_settled_subscribers on topic \"" + topic + "\"");
    return impl_->publication_on(topic).wait_for_settled_subscribers(count, settle, timeout);
}

bool Moxel::wait_for_acknowledgments(const std::string& topic, std::chrono::milliseconds timeout)
{
    CallbackContext::refuse_in_latency_callback("wait_for_acknowledgments on topic \"" + topic + "\"");
    return impl_->publication_on(topic).wait_for_acknowledgments(timeout);
}

std::string Moxel::transport_settings() const
{
    return impl_->participant->settings().origin;
}

moxel::BusSnapshot Moxel::snapshot() const
{
    return impl_->discovery.snapshot();
}

Moxel::SubscriptionCounts Moxel::subscription_counts(const std::string& topic) const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    SubscriptionCounts sum;
    for (const auto& subscription : impl_->subscriptions)
    {
        if (subscription->topic() != topic)
        {
            continue;
        }
        const SubscriptionCounts counts = subscription->counts();
        sum.taken += counts.taken;
        sum.delivered += counts.delivered;
        sum.pending += counts.pending;
        for (const moxel::DropCount& drop : moxel::drop_counts)
        {
            sum.*drop.count += counts.*drop.count;
        }
    }
    return sum;
}
