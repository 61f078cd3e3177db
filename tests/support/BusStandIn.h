#pragma once

// Stand-ins for what the tools' libraries (the recorder, the player, the
// bridge) are given: the bus client's face and a stop. No participant, no
// Fast DDS: what they did is recorded, what they are to get is given by
// the test.

#include "BusClient.h"
#include "StopRequest.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace moxel_test {

using moxel::base::Message;

/// The bytes of `message`'s texts and payload as they come off the wire:
/// the encapsulation header of little-endian CDR, then moxel::BusMessage.
std::vector<uint8_t> wire_bytes(const Message& message);

/// A bus client that records what is asked of it. Its subscriptions get
/// what deliver() hands them, on the caller's thread, as a Moxel's get
/// samples on their delivery threads; close() waits for a delivery under
/// way, and after it every member but deliver() throws std::logic_error.
/// Every member may be called from any thread.
class RecordingBus final : public moxel::base::BusClient
{
public:
    struct Subscription
    {
        std::string topic;
        std::string filter;
        std::vector<std::string> parameters;
    };

    void create_pub(const std::string& topic) override;
    void publish(const Message& message) override;
    bool wait_for_subscribers(const std::string& topic, std::size_t count,
                              std::chrono::milliseconds timeout) override;
    bool wait_for_acknowledgments(const std::string& topic, std::chrono::milliseconds timeout) override;
    void create_wire_sub(const std::string& topic, moxel::WireSampleFunction on_sample,
                         const std::string& filter_expression,
                         const std::vector<std::string>& filter_parameters) override;
    moxel::SubscriptionCounts subscription_counts(const std::string& topic) const override;
    moxel::BusSnapshot snapshot() const override;
    void close() override;

    /// Hands `message` to each subscription on its topic, as a sample of
    /// its wire bytes received at `reception_time_ns` and stamped
    /// `source_time_ns` by its writer; how many subscriptions got it (none
    /// once closed).
    std::size_t deliver(const Message& message, int64_t reception_time_ns = 0, int64_t source_time_ns = 0);

    /// Some member has topic `topic` of the wire type (or of `type_name`),
    /// with a writer, in every snapshot from now on.
    void add_topic(const std::string& topic, const std::string& type_name = "moxel::BusMessage");
    /// What subscription_counts(topic) answers from now on.
    void set_counts(const std::string& topic, const moxel::SubscriptionCounts& counts);
    /// A filter that create_wire_sub refuses, as Moxel refuses one that
    /// does not parse (std::invalid_argument).
    void refuse_filter(const std::string& filter);
    /// A topic that create_wire_sub refuses with std::runtime_error, as a
    /// secure bus refuses one its permissions do not grant.
    void refuse_topic(const std::string& topic);
    /// What wait_for_subscribers and wait_for_acknowledgments answer (true
    /// until told otherwise); a wait that answers false takes 10 ms at most.
    void set_waits(bool subscribers, bool acknowledgments);
    /// Called at the start of each publish, outside the stand-in's lock (to
    /// hold the publisher there, or make it throw).
    void on_publish(std::function<void(const Message&)> hook);

    std::vector<std::string> publishers() const;
    std::vector<Message> published() const;
    /// Waits until `count` messages were published; false at `timeout`.
    bool wait_for_published(std::size_t count, std::chrono::milliseconds timeout) const;
    std::vector<Subscription> subscriptions() const;
    /// The topics whose acknowledgments were waited for, in order.
    std::vector<std::string> acknowledgment_waits() const;
    bool closed() const;

private:
    void check_open() const;

    mutable std::mutex mutex_;  // guards what follows
    mutable std::condition_variable published_changed_;
    std::vector<std::string> publishers_;
    std::vector<Message> published_;
    std::vector<Subscription> subscriptions_;
    std::multimap<std::string, moxel::WireSampleFunction> callbacks_;
    std::vector<std::string> acknowledgment_waits_;
    std::map<std::string, moxel::SubscriptionCounts> counts_;
    std::map<std::string, std::string> topics_;  // name -> type
    std::vector<std::string> refused_filters_;
    std::vector<std::string> refused_topics_;
    std::function<void(const Message&)> publish_hook_;
    bool subscribers_ = true;
    bool acknowledgments_ = true;
    bool closed_ = false;

    // Held through each delivery, so that close() waits for one under way.
    std::mutex delivering_;
};

/// A stop that the test asks for.
class TestStop final : public moxel::base::StopRequest
{
public:
    void request();
    bool requested() const override;
    bool wait_until(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done = {}) override;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool requested_ = false;
};

}  // namespace moxel_test
