#include "BusBridge.h"

#include "moxel/Moxel.h"

namespace moxel::bridge {
namespace {

constexpr auto poll_interval = std::chrono::milliseconds(500);

std::string member_id(const moxel::BusMember& member)
{
    return member.name.empty() ? member.guid_prefix : member.name;
}

}  // namespace

ConnectionGraph graph_of(const moxel::BusSnapshot& snapshot)
{
    ConnectionGraph graph;
    for (const auto& [name, topic] : snapshot.topics)
    {
        std::set<std::string> writers, readers;
        for (const auto& endpoint : topic.endpoints)
        {
            if (endpoint.is_writer)
            {
                writers.insert(member_id(endpoint.owner));
            }
            else if (!endpoint.companion)
            {
                readers.insert(member_id(endpoint.owner));
            }
        }
        if (!writers.empty())
        {
            graph.publishers[name] = {writers.begin(), writers.end()};
        }
        if (!readers.empty())
        {
            graph.subscribers[name] = {readers.begin(), readers.end()};
        }
    }
    return graph;
}

std::vector<std::string> served_topics(const moxel::BusSnapshot& snapshot, const std::set<std::string>& wanted)
{
    std::vector<std::string> topics;
    for (const auto& [name, topic] : snapshot.topics)
    {
        if (topic.type_name == Moxel::wire_type_name && !topic.endpoints.empty() &&
            (wanted.empty() || wanted.count(name) > 0))
        {
            topics.push_back(name);
        }
    }
    return topics;
}

BusBridge::BusBridge(base::BusClient& bus, BusBridgeSettings settings, std::function<void(const std::string&)> warn)
    : bus_(bus), settings_(std::move(settings)), warn_(std::move(warn)), publisher_(bus_, warn_)
{
    for (const auto& topic : settings_.publish_topics)
    {
        bus_.create_pub(topic);
    }
}

BusBridge::~BusBridge()
{
    end();
}

bool BusBridge::publish(base::Message&& message)
{
    return publisher_.push(std::move(message));
}

void BusBridge::serve(ServerFace& server, base::StopRequest& stop)
{
    while (!stop.requested())
    {
        look(server);
        if (stop.wait_until(std::chrono::steady_clock::now() + poll_interval))
        {
            break;
        }
    }
    end();
}

void BusBridge::look(ServerFace& server)
{
    const moxel::BusSnapshot snapshot = bus_.snapshot();
    std::vector<std::string> topics;
    for (const auto& topic : served_topics(snapshot, settings_.topics))
    {
        if (unreadable_.count(topic) > 0)
        {
            continue;
        }
        if (subscribed_.count(topic) == 0)
        {
            try
            {
                BusMetrics::Topic* figures = settings_.metrics ? metrics_.topic(topic) : nullptr;
                bus_.create_wire_sub(
                    topic,
                    [&server, topic, figures](moxel::WireSample& sample) {
                        if (figures != nullptr)
                        {
                            BusMetrics::count(*figures, sample);
                        }
                        server.deliver(topic, static_cast<uint64_t>(sample.reception_time_ns), std::move(sample.wire));
                    },
                    "", {});
                subscribed_.insert(topic);
            }
            catch (const std::runtime_error& error)
            {
                warn_("moxel bridge: warning: \"" + topic + "\" is not served: " + error.what());
                unreadable_.insert(topic);
                continue;
            }
        }
        topics.push_back(topic);
    }
    server.set_topics(topics);
    server.set_graph(graph_of(snapshot));
    if (settings_.metrics)
    {
        std::map<std::string, moxel::SubscriptionCounts> counts;
        for (const auto& topic : subscribed_)
        {
            counts[topic] = bus_.subscription_counts(topic);
        }
        metrics_.look(snapshot, counts);
    }
}

void BusBridge::write_metrics(MetricsText& out) const
{
    if (settings_.metrics)
    {
        metrics_.write(out);
    }
}

// The bus first: no delivery reaches the server once it stops.
void BusBridge::end()
{
    publisher_.stop();
    bus_.close();
}

}  // namespace moxel::bridge
