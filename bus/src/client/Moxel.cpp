#include "client/MoxelImpl.h"

#include "moxel/BusSurvey.h"

#include "common/GuidText.h"
#include "pubsub/CallbackContext.h"
#include "security/Credentials.h"

#include <BusMessagePubSubTypes.h>
#include <BusMessageTypeObject.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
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

std::string new_client_token()
{
    std::random_device random;
    const uint64_t value = (static_cast<uint64_t>(random()) << 32) ^ random();
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

Moxel::Impl::Impl(uint32_t domain_id, const ClientSettings& settings, std::string participant_name,
                  LogFunction log_function)
    : log(std::move(log_function))
    , domain(domain_id)
    , client_setting(settings.publish_wait_ms)
    , delivery(settings.delivery)
    , name(std::move(participant_name))
    , client_token(new_client_token())
{
    register_type_object_once();
    // Keep the TypeObject local: members of other DDS implementations
    // reject endpoints whose discovery data carries Fast DDS's type information.
    type_support.get()->auto_fill_type_information(false);
    type_support.get()->auto_fill_type_object(false);
    // Nothing to close when the participant cannot be made.
    participant = std::make_unique<ClientParticipant>(domain, name, log, type_support, filter_factory, client_token);
    try
    {
        created = std::chrono::steady_clock::now();
        log("moxel: participant \"" + name + "\" created on domain " + std::to_string(domain) + " (guid prefix " +
            to_text(participant->prefix()) + ")");
        history_check = std::make_unique<PeriodicTask>("mx-history", history_check_period, [this] {
            std::lock_guard<std::mutex> lock(mutex);
            for (auto& [topic, publication] : publications)
            {
                publication->drop_stale_history();
            }
        });
        const auto& identity = participant->settings().security;
        if (identity && !identity->watched_revocation_list.empty())
        {
            revocation_watch = std::make_unique<security::RevocationListWatch>(identity->watched_revocation_list,
                                                                               [this] { take_over(); });
        }
    }
    catch (...)
    {
        stop();
        throw;
    }
}

// The take-over first (a participant coming is either done or given up),
// then the endpoints, then the participants. Deliveries end first, so that
// no callback publishes on a publication being deleted; the writers go
// before the readers, as a reader deleted while a writer of this same
// process still matches it makes Fast DDS 2.9.1 warn ("Automatically
// unmatching on ~WriterProxy") at every close of a client that reads what
// it writes.
void Moxel::Impl::stop()
{
    log.open("moxel: participant \"" + name + "\" is closing");
    closing_ = true;
    revocation_watch.reset();
    history_check.reset();
    for (auto& entry : subscriptions)
    {
        entry.subscription->stop_delivery();
    }
    last_publication = nullptr;
    publications.clear();
    subscriptions.clear();
    incoming.reset();
    participant.reset();
}

void Moxel::Impl::check_permission(const std::string& topic, bool publish)
{
    const auto& identity = participant_for_new_endpoints().settings().security;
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

Publication& Moxel::Impl::publication_on(const std::string& topic)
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

ClientParticipant& Moxel::Impl::participant_for_new_endpoints() const
{
    return handing_over ? *incoming : *participant;
}

ClientParticipant* Moxel::Impl::also_for_new_endpoints() const
{
    return handing_over ? nullptr : incoming.get();
}

void Moxel::Impl::create_pub(const std::string& topic)
{
    refuse_nul(topic, "topic name");
    std::lock_guard<std::mutex> lock(mutex);
    if (publications.count(topic) > 0)
    {
        return;
    }
    check_permission(topic, true);
    ClientParticipant& on = participant_for_new_endpoints();
    auto publication =
        std::make_unique<Publication>(on.publisher(), on.topic_named(topic), client_setting, on.discovery(), log,
                                      created + startup_discovery_wait, delivery == moxel::Delivery::receive_thread);
    if (ClientParticipant* also = also_for_new_endpoints())
    {
        publication->add_incoming_writer(also->publisher(), also->topic_named(topic), also->discovery());
    }
    publications.emplace(topic, std::move(publication));
    log("moxel: publisher on \"" + topic + "\" created");
}

void Moxel::Impl::subscribe(SubscriptionSpec spec, MessageFunction on_message, WireSampleFunction on_sample)
{
    refuse_nul(spec.topic, "topic name");
    check_permission(spec.topic, false);
    std::lock_guard<std::mutex> lock(mutex);
    ClientParticipant& on = participant_for_new_endpoints();
    TopicDescription* description = on.description_for(spec, ++filtered_views);
    std::unique_ptr<Subscription> subscription;
    try
    {
        subscription = std::make_unique<Subscription>(on.subscriber(), description, spec.topic, std::move(on_message),
                                                      std::move(on_sample), on.discovery(), log, delivery);
    }
    catch (...)
    {
        on.forget_description(description);
        throw;
    }
    if (ClientParticipant* also = also_for_new_endpoints())
    {
        TopicDescription* incoming_description = also->description_for(spec, ++filtered_views);
        try
        {
            subscription->add_incoming_readers(also->subscriber(), incoming_description, also->discovery());
        }
        catch (...)
        {
            also->forget_description(incoming_description);
            subscription.reset();
            on.forget_description(description);
            throw;
        }
    }
    log("moxel: subscription to \"" + spec.topic + "\" created" +
        (spec.filter_expression.empty() ? std::string(", unfiltered") : ", filter \"" + spec.filter_expression + "\""));
    subscriptions.push_back({std::move(spec), std::move(subscription)});
}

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
                                        [](const auto& entry) { return entry.subscription->on_delivery_thread(); });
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
    impl_->create_pub(topic);
}

void Moxel::create_sub(std::string topic, MessageFunction on_message, std::string filter_expression,
                       std::vector<std::string> filter_parameters)
{
    CallbackContext::refuse_in_latency_callback("create_sub on topic \"" + topic + "\"");
    if (!on_message)
    {
        throw std::invalid_argument("cannot subscribe to topic \"" + topic + "\": the message callback is empty");
    }
    impl_->subscribe({std::move(topic), std::move(filter_expression), std::move(filter_parameters)},
                     std::move(on_message), {});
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
    impl_->subscribe({std::move(topic), std::move(filter_expression), std::move(filter_parameters)}, {},
                     std::move(on_sample));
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
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->participant->settings().origin;
}

moxel::BusSnapshot Moxel::snapshot() const
{
    std::shared_ptr<Discovery> discovery;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        discovery = impl_->participant->discovery();
    }
    return discovery->snapshot();
}

Moxel::SubscriptionCounts Moxel::subscription_counts(const std::string& topic) const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    SubscriptionCounts sum;
    for (const auto& entry : impl_->subscriptions)
    {
        if (entry.subscription->topic() != topic)
        {
            continue;
        }
        const SubscriptionCounts counts = entry.subscription->counts();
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
