#include "BusStandIn.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace moxel_test {
namespace {

void append_u32(std::vector<uint8_t>& bytes, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
    {
        bytes.push_back(static_cast<uint8_t>(value >> shift));
    }
}

// How long a wait that answers false takes at most: a caller that waits in
// slices, looking for a stop between them, does not spin.
constexpr std::chrono::milliseconds refused_wait{10};

// Alignment counts from the first byte after the encapsulation header.
void align4(std::vector<uint8_t>& bytes)
{
    while ((bytes.size() - 4) % 4 != 0)
    {
        bytes.push_back(0);
    }
}

}  // namespace

std::vector<uint8_t> wire_bytes(const Message& message)
{
    std::vector<uint8_t> bytes{0x00, 0x01, 0x00, 0x00};
    for (const auto& [name, text] : message.named_texts())
    {
        align4(bytes);
        append_u32(bytes, static_cast<uint32_t>(text->size() + 1));
        bytes.insert(bytes.end(), text->begin(), text->end());
        bytes.push_back(0);
    }
    align4(bytes);
    append_u32(bytes, static_cast<uint32_t>(message.data.size()));
    bytes.insert(bytes.end(), message.data.begin(), message.data.end());
    return bytes;
}

void RecordingBus::check_open() const
{
    if (closed_)
    {
        throw std::logic_error("the stand-in bus client was used after its close()");
    }
}

void RecordingBus::create_pub(const std::string& topic)
{
    std::lock_guard<std::mutex> lock(mutex_);
    check_open();
    publishers_.push_back(topic);
}

void RecordingBus::publish(const Message& message)
{
    std::function<void(const Message&)> hook;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        check_open();
        if (std::find(publishers_.begin(), publishers_.end(), message.topic) == publishers_.end())
        {
            throw std::invalid_argument("no publisher on \"" + message.topic + "\" (create_pub first)");
        }
        hook = publish_hook_;
    }
    if (hook)
    {
        hook(message);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    published_.push_back(message);
    published_changed_.notify_all();
}

bool RecordingBus::wait_for_subscribers(const std::string&, std::size_t, std::chrono::milliseconds timeout)
{
    bool answer = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        check_open();
        answer = subscribers_;
    }
    if (!answer)
    {
        std::this_thread::sleep_for(std::min(timeout, refused_wait));
    }
    return answer;
}

bool RecordingBus::wait_for_acknowledgments(const std::string& topic, std::chrono::milliseconds timeout)
{
    bool answer = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        check_open();
        acknowledgment_waits_.push_back(topic);
        answer = acknowledgments_;
    }
    if (!answer)
    {
        std::this_thread::sleep_for(std::min(timeout, refused_wait));
    }
    return answer;
}

void RecordingBus::create_wire_sub(const std::string& topic, moxel::WireSampleFunction on_sample,
                                   const std::string& filter_expression,
                                   const std::vector<std::string>& filter_parameters)
{
    std::lock_guard<std::mutex> lock(mutex_);
    check_open();
    if (std::find(refused_filters_.begin(), refused_filters_.end(), filter_expression) != refused_filters_.end())
    {
        throw std::invalid_argument("invalid filter expression \"" + filter_expression + "\" on topic \"" + topic +
                                    "\"");
    }
    if (std::find(refused_topics_.begin(), refused_topics_.end(), topic) != refused_topics_.end())
    {
        throw std::runtime_error("permission denied: subscribing to \"" + topic + "\" is not granted");
    }
    subscriptions_.push_back({topic, filter_expression, filter_parameters});
    callbacks_.emplace(topic, std::move(on_sample));
}

moxel::SubscriptionCounts RecordingBus::subscription_counts(const std::string& topic) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    check_open();
    const auto found = counts_.find(topic);
    return found == counts_.end() ? moxel::SubscriptionCounts{} : found->second;
}

moxel::BusSnapshot RecordingBus::snapshot() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    check_open();
    moxel::BusSnapshot snapshot;
    for (const auto& [name, type] : topics_)
    {
        moxel::BusTopic& topic = snapshot.topics[name];
        topic.type_name = type;
        moxel::BusEndpoint writer;
        writer.is_writer = true;
        writer.owner.name = "writer of " + name;
        topic.endpoints.push_back(writer);
    }
    return snapshot;
}

void RecordingBus::close()
{
    std::lock_guard<std::mutex> delivery(delivering_);
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    callbacks_.clear();
}

std::size_t RecordingBus::deliver(const Message& message, int64_t reception_time_ns, int64_t source_time_ns)
{
    std::lock_guard<std::mutex> delivery(delivering_);
    std::vector<moxel::WireSampleFunction*> takers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto [first, last] = callbacks_.equal_range(message.topic);
        for (auto it = first; it != last; ++it)
        {
            takers.push_back(&it->second);
        }
    }
    // The callbacks stay while `delivering_` is held: close() clears them only after.
    for (moxel::WireSampleFunction* on_sample : takers)
    {
        moxel::WireSample sample;
        sample.source = message.source;
        sample.dest = message.dest;
        sample.type = message.type;
        sample.aux1 = message.aux1;
        sample.aux2 = message.aux2;
        sample.data = message.data;
        sample.wire = wire_bytes(message);
        sample.reception_time_ns = reception_time_ns;
        sample.source_time_ns = source_time_ns;
        (*on_sample)(sample);
    }
    return takers.size();
}

void RecordingBus::add_topic(const std::string& topic, const std::string& type_name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    topics_[topic] = type_name;
}

void RecordingBus::set_counts(const std::string& topic, const moxel::SubscriptionCounts& counts)
{
    std::lock_guard<std::mutex> lock(mutex_);
    counts_[topic] = counts;
}

void RecordingBus::refuse_filter(const std::string& filter)
{
    std::lock_guard<std::mutex> lock(mutex_);
    refused_filters_.push_back(filter);
}

void RecordingBus::refuse_topic(const std::string& topic)
{
    std::lock_guard<std::mutex> lock(mutex_);
    refused_topics_.push_back(topic);
}

void RecordingBus::set_waits(bool subscribers, bool acknowledgments)
{
    std::lock_guard<std::mutex> lock(mutex_);
    subscribers_ = subscribers;
    acknowledgments_ = acknowledgments;
}

void RecordingBus::on_publish(std::function<void(const Message&)> hook)
{
    std::lock_guard<std::mutex> lock(mutex_);
    publish_hook_ = std::move(hook);
}

std::vector<std::string> RecordingBus::publishers() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return publishers_;
}

std::vector<Message> RecordingBus::published() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return published_;
}

bool RecordingBus::wait_for_published(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return published_changed_.wait_for(lock, timeout, [&] { return published_.size() >= count; });
}

std::vector<RecordingBus::Subscription> RecordingBus::subscriptions() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return subscriptions_;
}

std::vector<std::string> RecordingBus::acknowledgment_waits() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return acknowledgment_waits_;
}

bool RecordingBus::closed() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

void TestStop::request()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requested_ = true;
    }
    changed_.notify_all();
}

bool TestStop::requested() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requested_;
}

bool TestStop::wait_until(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done)
{
    // `done` is looked at every few milliseconds: nothing here is told when it turns.
    constexpr auto look = std::chrono::milliseconds(5);
    std::unique_lock<std::mutex> lock(mutex_);
    while (!requested_ && !(done && done()))
    {
        if (std::chrono::steady_clock::now() >= deadline)
        {
            return false;
        }
        changed_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + look));
    }
    return true;
}

}  // namespace moxel_test
