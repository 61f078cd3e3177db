#include "BusMetrics.h"

#include <algorithm>
#include <cstdlib>

namespace moxel::bridge {

const std::vector<double>& BusMetrics::latency_bounds()
{
    static const std::vector<double> bounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                               0.025,  0.05,    0.1,    0.25,  0.5,    1,     2.5,  5};
    return bounds;
}

bool parse_guid_prefix(const std::string& text, std::array<uint8_t, 12>& prefix)
{
    std::size_t at = 0;
    for (std::size_t i = 0; i < prefix.size(); ++i)
    {
        const std::size_t end = std::min(text.find('.', at), text.size());
        if (end == at || end - at > 2 || (i + 1 < prefix.size()) == (end == text.size()))
        {
            return false;
        }
        char* stop = nullptr;
        const std::string part = text.substr(at, end - at);
        prefix[i] = static_cast<uint8_t>(std::strtoul(part.c_str(), &stop, 16));
        if (*stop != '\0')
        {
            return false;
        }
        at = end + 1;
    }
    return true;
}

BusMetrics::Topic* BusMetrics::topic(const std::string& name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = topics_.find(name);
    if (found != topics_.end())
    {
        return found->second.get();
    }
    if (topics_.size() >= max_topics)
    {
        ++topics_left_out_;
        return nullptr;
    }
    return topics_.emplace(name, std::make_unique<Topic>()).first->second.get();
}

void BusMetrics::count(Topic& topic, const moxel::WireSample& sample)
{
    // From the writer's time stamp to this participant's reception: across
    // hosts, as far apart as their clocks are (a writer ahead counts as 0).
    const double latency = std::max<int64_t>(0, sample.reception_time_ns - sample.source_time_ns) / 1e9;
    const auto& bounds = latency_bounds();
    const std::size_t bucket = std::size_t(std::lower_bound(bounds.begin(), bounds.end(), latency) - bounds.begin());
    Prefix prefix;
    std::copy_n(sample.writer.begin(), prefix.size(), prefix.begin());
    std::lock_guard<std::mutex> lock(topic.mutex);
    ++topic.messages;
    topic.bytes += sample.wire.size();
    Topic::Latency& figures = topic.latency[prefix];
    figures.counts.resize(bounds.size() + 1);
    ++figures.counts[bucket];
    figures.sum += latency;
}

void BusMetrics::look(const moxel::BusSnapshot& snapshot, const std::map<std::string, moxel::SubscriptionCounts>& counts)
{
    std::map<Prefix, std::string> members;
    for (const auto& member : snapshot.members)
    {
        Prefix prefix;
        if (members.size() < max_members && parse_guid_prefix(member.guid_prefix, prefix))
        {
            members[prefix] = member.name.empty() ? member.guid_prefix : member.name;
        }
    }
    std::map<std::string, std::pair<std::size_t, std::size_t>> endpoints;
    for (const auto& [name, topic] : snapshot.topics)
    {
        auto& [writers, readers] = endpoints[name];
        for (const auto& endpoint : topic.endpoints)
        {
            writers += endpoint.is_writer ? 1 : 0;
            readers += !endpoint.is_writer && !endpoint.companion ? 1 : 0;
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [name, topic] : topics_)
    {
        std::lock_guard<std::mutex> topic_lock(topic->mutex);
        for (auto latency = topic->latency.begin(); latency != topic->latency.end();)
        {
            latency = members.count(latency->first) > 0 ? std::next(latency) : topic->latency.erase(latency);
        }
    }
    members_ = std::move(members);
    member_count_ = snapshot.members.size();
    endpoints_ = std::move(endpoints);
    counts_ = counts;
}

void BusMetrics::write(MetricsText& out) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Each topic's figures, taken under its lock once.
    struct Taken
    {
        uint64_t messages = 0, bytes = 0;
        std::map<std::string, Topic::Latency> latency;  // by member
    };
    std::map<std::string, Taken> taken;
    for (const auto& [name, topic] : topics_)
    {
        Taken& figures = taken[name];
        std::lock_guard<std::mutex> topic_lock(topic->mutex);
        figures.messages = topic->messages;
        figures.bytes = topic->bytes;
        for (const auto& [prefix, latency] : topic->latency)
        {
            const auto member = members_.find(prefix);
            if (member == members_.end())
            {
                continue;
            }
            // Participants of one name share its series.
            Topic::Latency& merged = figures.latency[member->second];
            merged.counts.resize(latency.counts.size());
            for (std::size_t i = 0; i < latency.counts.size(); ++i)
            {
                merged.counts[i] += latency.counts[i];
            }
            merged.sum += latency.sum;
        }
    }

    out.family("moxel_messages_total", "counter", "Messages the bridge's subscription received, per topic.");
    for (const auto& [name, figures] : taken)
    {
        out.sample("moxel_messages_total", {{"topic", name}}, figures.messages);
    }
    out.family("moxel_received_bytes_total", "counter",
               "Bytes of the messages received (each sample as it came off the wire), per topic.");
    for (const auto& [name, figures] : taken)
    {
        out.sample("moxel_received_bytes_total", {{"topic", name}}, figures.bytes);
    }
    out.family("moxel_dropped_messages_total", "counter",
               "Messages the bridge's subscription dropped before delivering them, per topic and reason.");
    for (const auto& [name, counts] : counts_)
    {
        if (taken.count(name) == 0)
        {
            continue;
        }
        for (const auto& drop : moxel::drop_counts)
        {
            out.sample("moxel_dropped_messages_total", {{"topic", name}, {"reason", drop.key}}, counts.*drop.count);
        }
    }
    out.family("moxel_message_latency_seconds", "histogram",
               "From a message's source time stamp to its reception by the bridge, per topic and writing member.");
    for (const auto& [name, figures] : taken)
    {
        for (const auto& [member, latency] : figures.latency)
        {
            out.histogram("moxel_message_latency_seconds", {{"topic", name}, {"member", member}}, latency_bounds(),
                          latency.counts, latency.sum);
        }
    }
    out.family("moxel_topic_writers", "gauge", "Writers announced on the topic, per topic served.");
    for (const auto& [name, figures] : taken)
    {
        const auto found = endpoints_.find(name);
        out.sample("moxel_topic_writers", {{"topic", name}}, uint64_t(found != endpoints_.end() ? found->second.first : 0));
    }
    out.family("moxel_topic_readers", "gauge",
               "Readers announced on the topic (a subscription's companion reader not counted), per topic served.");
    for (const auto& [name, figures] : taken)
    {
        const auto found = endpoints_.find(name);
        out.sample("moxel_topic_readers", {{"topic", name}},
                   uint64_t(found != endpoints_.end() ? found->second.second : 0));
    }
    out.family("moxel_members", "gauge", "Members present on the bus besides the bridge.");
    out.sample("moxel_members", {}, uint64_t(member_count_));
    out.family("moxel_member_present", "gauge", "1 for each member present (its name, or its GUID prefix when it has none).");
    std::vector<std::string> names;
    for (const auto& [prefix, name] : members_)
    {
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const auto& name : names)
    {
        out.sample("moxel_member_present", {{"member", name}}, uint64_t(1));
    }
    out.family("moxel_metrics_topics_left_out", "gauge",
               "Topics served that have no figures of their own: more than the bound of topics were served.");
    out.sample("moxel_metrics_topics_left_out", {}, topics_left_out_);
}

}  // namespace moxel::bridge
