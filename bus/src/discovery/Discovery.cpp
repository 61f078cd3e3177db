#include "discovery/Discovery.h"

#include "common/UserData.h"

#include <algorithm>
#include <sstream>
#include <tuple>

#include <fastdds/rtps/participant/ParticipantDiscoveryInfo.h>
#include <fastdds/rtps/reader/ReaderDiscoveryInfo.h>
#include <fastdds/rtps/writer/WriterDiscoveryInfo.h>

namespace moxel::detail {
namespace {

using eprosima::fastrtps::rtps::ParticipantDiscoveryInfo;
using eprosima::fastrtps::rtps::ReaderDiscoveryInfo;
using eprosima::fastrtps::rtps::WriterDiscoveryInfo;

// Time after the last discovery event before publishers take discovery as
// complete: long enough for the endpoint exchange that follows a new
// participant on one host.
constexpr std::chrono::milliseconds settling_time{30};

}  // namespace

void Discovery::set_local_prefix(const eprosima::fastrtps::rtps::GuidPrefix_t& prefix)
{
    std::lock_guard<std::mutex> lock(mutex_);
    local_prefix_ = prefix;
}

void Discovery::set_own_client(const std::string& token)
{
    std::lock_guard<std::mutex> lock(mutex_);
    own_client_ = token;
}

bool Discovery::own_participant_locked(const ParticipantDiscoveryInfo& info)
{
    const auto& prefix = info.info.m_guid.guidPrefix;
    const auto& data = info.info.m_userData.data_vec();
    const bool own = own_participants_.count(prefix) > 0 ||
                     (!own_client_.empty() &&
                      moxel_user_data_value(std::string(data.begin(), data.end()), "client") == own_client_);
    if (!own)
    {
        return false;
    }
    if (info.status == ParticipantDiscoveryInfo::REMOVED_PARTICIPANT ||
        info.status == ParticipantDiscoveryInfo::DROPPED_PARTICIPANT)
    {
        own_participants_.erase(prefix);
    }
    else
    {
        own_participants_.insert(prefix);
    }
    return true;
}

Discovery::Acquaintance Discovery::acquaintance(const eprosima::fastrtps::rtps::GuidPrefix_t& prefix) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = participants_.find(prefix);
    if (it != participants_.end() && it->second.endpoints_seen)
    {
        return Acquaintance::met;
    }
    if (security_.refused(prefix))
    {
        return Acquaintance::refused;
    }
    return it == participants_.end() ? Acquaintance::unknown : Acquaintance::discovered;
}

std::vector<eprosima::fastrtps::rtps::GuidPrefix_t> Discovery::met_participants() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<eprosima::fastrtps::rtps::GuidPrefix_t> met;
    for (const auto& [prefix, participant] : participants_)
    {
        if (participant.endpoints_seen)
        {
            met.push_back(prefix);
        }
    }
    return met;
}

bool Discovery::matched_every_reader(const std::string& topic) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return every_reader_matched_locked(topic);
}

bool Discovery::every_reader_matched_locked(const std::string& topic) const
{
    const auto matched = matched_readers_.find(topic);
    return std::all_of(endpoints_.begin(), endpoints_.end(), [&](const auto& entry) {
        const auto& [guid, endpoint] = entry;
        return endpoint.is_writer || endpoint.topic != topic ||
               (matched != matched_readers_.end() && matched->second.count(guid) > 0);
    });
}

void Discovery::retire()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        retired_ = true;
    }
    changed_.notify_all();
}

bool Discovery::retired() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return retired_;
}

std::string Discovery::describe_owner(const GUID_t& endpoint) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (is_local(endpoint))
    {
        return "this participant";
    }
    auto it = participants_.find(endpoint.guidPrefix);
    if (it == participants_.end())
    {
        std::ostringstream out;
        out << "participant " << endpoint.guidPrefix;
        return out.str();
    }
    return "participant \"" + it->second.name + "\"";
}

void Discovery::publisher_matched(const std::string& topic, const GUID_t& reader, bool matched)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& readers = matched_readers_[topic];
        last_reader_change_[topic] = Clock::now();
        if (matched)
        {
            readers.insert(reader);
        }
        else
        {
            readers.erase(reader);
        }
    }
    changed_.notify_all();
}

bool Discovery::settled_locked(const std::string& topic, Clock::time_point now) const
{
    if (participants_.empty() || now - last_event_ < settling_time ||
        std::any_of(participants_.begin(), participants_.end(),
                    [](const auto& entry) { return !entry.second.endpoints_seen; }))
    {
        return false;
    }
    return every_reader_matched_locked(topic);
}

void Discovery::wait_until_settled(const std::string& topic, Clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (auto now = Clock::now(); now < deadline && !retired_ && !settled_locked(topic, now); now = Clock::now())
    {
        // Woken by discovery events; otherwise re-checked when the settling time may have passed.
        changed_.wait_until(lock, std::min(deadline, std::max(now, last_event_ + settling_time) +
                                                         std::chrono::milliseconds(1)));
    }
}

moxel::MatchedSubscribers Discovery::matched_remote_locked(const std::string& topic) const
{
    moxel::MatchedSubscribers found;
    auto matched = matched_readers_.find(topic);
    if (matched == matched_readers_.end())
    {
        return found;
    }
    std::set<eprosima::fastrtps::rtps::GuidPrefix_t> participants;
    for (const GUID_t& reader : matched->second)
    {
        // A subscription's companion reader is no subscription of its own.
        const auto known = endpoints_.find(reader);
        const bool companion = known != endpoints_.end() &&
                               moxel_user_data_value(known->second.facts.user_data, "role") == companion_role;
        if (!is_local(reader) && !companion)
        {
            ++found.subscriptions;
            participants.insert(reader.guidPrefix);
        }
    }
    found.participants = participants.size();
    return found;
}

Discovery::Clock::time_point Discovery::last_reader_news_locked(const std::string& topic) const
{
    const auto changed = last_reader_change_.find(topic);
    Clock::time_point news = changed == last_reader_change_.end() ? created_ : changed->second;
    // A participant whose endpoints are still to come may bring readers. One
    // whose endpoints came is news only through its readers on the topic: the
    // members that come and go with other topics (one-shot senders) do not
    // hold a publisher's wait.
    for (const auto& [prefix, participant] : participants_)
    {
        if (!participant.endpoints_seen)
        {
            news = std::max(news, participant.discovered_at);
        }
    }
    return news;
}

bool Discovery::wait_for_settled_readers(const std::string& topic, std::size_t count, Clock::duration quiet,
                                         Clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (auto now = Clock::now();; now = Clock::now())
    {
        const bool enough = matched_remote_locked(topic).subscriptions >= count;
        const Clock::time_point quiet_until = last_reader_news_locked(topic) + quiet;
        if (enough && now >= quiet_until)
        {
            return true;
        }
        if (now >= deadline || retired_)
        {
            return false;
        }
        // Woken by discovery events; otherwise re-checked once the quiet time may have passed.
        changed_.wait_until(lock, enough ? std::min(deadline, quiet_until) : deadline);
    }
}

moxel::MatchedSubscribers Discovery::matched_readers(const std::string& topic) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return matched_remote_locked(topic);
}

void Discovery::add_writer_observer(const std::string& topic, WriterObserver* observer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    writer_observers_.emplace(topic, observer);
    for (const auto& [guid, endpoint] : endpoints_)
    {
        if (endpoint.is_writer && endpoint.topic == topic)
        {
            observer->writer_discovered(guid, endpoint.facts);
        }
    }
}

void Discovery::remove_writer_observer(WriterObserver* observer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = writer_observers_.begin(); it != writer_observers_.end();)
    {
        it = it->second == observer ? writer_observers_.erase(it) : std::next(it);
    }
}

std::vector<std::pair<Discovery::GUID_t, EndpointFacts>> Discovery::writers_on(const std::string& topic) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::pair<GUID_t, EndpointFacts>> writers;
    for (const auto& [guid, endpoint] : endpoints_)
    {
        if (endpoint.is_writer && endpoint.topic == topic)
        {
            writers.emplace_back(guid, endpoint.facts);
        }
    }
    return writers;
}

bool Discovery::wait_for_matched_readers(const std::string& topic, std::size_t count, Clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_until(lock, deadline,
                               [&] { return retired_ || matched_remote_locked(topic).subscriptions >= count; }) &&
           matched_remote_locked(topic).subscriptions >= count;
}

void Discovery::on_participant_discovery(eprosima::fastdds::dds::DomainParticipant*,
                                         ParticipantDiscoveryInfo&& info)
{
    const auto& prefix = info.info.m_guid.guidPrefix;
    const std::string name = info.info.m_participantName.to_string();
    std::string event;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (own_participant_locked(info))
        {
            return;
        }
        switch (info.status)
        {
        case ParticipantDiscoveryInfo::DISCOVERED_PARTICIPANT:
            participants_[prefix].name = name;
            security_.participant_discovered(info.info);
            event = "discovered";
            break;
        case ParticipantDiscoveryInfo::CHANGED_QOS_PARTICIPANT:
            // A new name, say; nothing to log.
            participants_[prefix].name = name;
            return;
        case ParticipantDiscoveryInfo::REMOVED_PARTICIPANT:
        case ParticipantDiscoveryInfo::DROPPED_PARTICIPANT:
            participants_.erase(prefix);
            security_.participant_gone(prefix);
            for (auto it = endpoints_.begin(); it != endpoints_.end();)
            {
                it = it->first.guidPrefix == prefix ? endpoints_.erase(it) : std::next(it);
            }
            event = info.status == ParticipantDiscoveryInfo::REMOVED_PARTICIPANT ? "left" : "lost (lease expired)";
            break;
        default:
            return;
        }
        touch_locked();
    }
    changed_.notify_all();
    std::ostringstream line;
    line << "moxel: participant \"" << name << "\" " << event << " (" << prefix << ")";
    log_(line.str());
}

void Discovery::on_subscriber_discovery(eprosima::fastdds::dds::DomainParticipant*, ReaderDiscoveryInfo&& info)
{
    EndpointFacts facts = facts_of(info.info.m_qos, info.info.typeName().to_string());
    const auto& filter = info.info.content_filter();
    facts.filter_expression = filter.filter_expression;
    for (const auto& parameter : filter.expression_parameters)
    {
        facts.filter_parameters.push_back(parameter.to_string());
    }
    endpoint_changed(info.info.guid(), {info.info.topicName().to_string(), false, std::move(facts)},
                     info.status == ReaderDiscoveryInfo::DISCOVERED_READER ||
                         info.status == ReaderDiscoveryInfo::CHANGED_QOS_READER);
}

void Discovery::on_publisher_discovery(eprosima::fastdds::dds::DomainParticipant*, WriterDiscoveryInfo&& info)
{
    endpoint_changed(info.info.guid(),
                     {info.info.topicName().to_string(), true, facts_of(info.info.m_qos, info.info.typeName().to_string())},
                     info.status == WriterDiscoveryInfo::DISCOVERED_WRITER ||
                         info.status == WriterDiscoveryInfo::CHANGED_QOS_WRITER);
}

void Discovery::onParticipantAuthentication(eprosima::fastdds::dds::DomainParticipant*,
                                            eprosima::fastrtps::rtps::ParticipantAuthenticationInfo&& info)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (own_participants_.count(info.guid.guidPrefix) > 0)
        {
            return;
        }
    }
    security_.authentication(info.guid.guidPrefix,
                             info.status == eprosima::fastrtps::rtps::ParticipantAuthenticationInfo::AUTHORIZED_PARTICIPANT);
}

void Discovery::endpoint_changed(const GUID_t& guid, RemoteEndpoint endpoint, bool present)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (is_local(guid))
        {
            return;
        }
        if (!endpoint.is_writer)
        {
            last_reader_change_[endpoint.topic] = Clock::now();
        }
        if (present)
        {
            // Observers hear of writers before any local reader is paired with them.
            if (endpoint.is_writer)
            {
                const auto observers = writer_observers_.equal_range(endpoint.topic);
                for (auto it = observers.first; it != observers.second; ++it)
                {
                    it->second->writer_discovered(guid, endpoint.facts);
                }
            }
            endpoints_[guid] = std::move(endpoint);
            auto owner = participants_.find(guid.guidPrefix);
            if (owner != participants_.end())
            {
                owner->second.endpoints_seen = true;
                security_.endpoints_seen(guid.guidPrefix);
            }
        }
        else
        {
            endpoints_.erase(guid);
        }
        touch_locked();
    }
    changed_.notify_all();
}

moxel::BusMember Discovery::member_locked(const eprosima::fastrtps::rtps::GuidPrefix_t& prefix) const
{
    const auto it = participants_.find(prefix);
    return {it == participants_.end() ? std::string() : it->second.name, to_text(prefix)};
}

moxel::BusSnapshot Discovery::snapshot() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    moxel::BusSnapshot snapshot;
    for (const auto& [prefix, participant] : participants_)
    {
        snapshot.members.push_back(member_locked(prefix));
    }
    std::map<std::string, std::vector<const EndpointFacts*>> facts_by_topic;
    for (const auto& [guid, endpoint] : endpoints_)
    {
        moxel::BusTopic& topic = snapshot.topics[endpoint.topic];
        if (topic.type_name.empty())
        {
            topic.type_name = endpoint.facts.type_name;
        }
        moxel::BusEndpoint entry;
        entry.is_writer = endpoint.is_writer;
        entry.owner = member_locked(guid.guidPrefix);
        entry.guid = to_text(guid);
        entry.reliability = reliability_text(endpoint.facts);
        entry.durability = durability_text(endpoint.facts);
        entry.history = moxel_user_data_value(endpoint.facts.user_data, "history");
        entry.companion = moxel_user_data_value(endpoint.facts.user_data, "role") == companion_role;
        entry.filter_expression = endpoint.facts.filter_expression;
        entry.filter_parameters = endpoint.facts.filter_parameters;
        topic.endpoints.push_back(std::move(entry));
        facts_by_topic[endpoint.topic].push_back(&endpoint.facts);
    }
    auto by_name = [](const moxel::BusMember& a, const moxel::BusMember& b) {
        return std::tie(a.name, a.guid_prefix) < std::tie(b.name, b.guid_prefix);
    };
    std::sort(snapshot.members.begin(), snapshot.members.end(), by_name);
    for (auto& named_topic : snapshot.topics)
    {
        // Not a structured binding: the sort's lambda captures the topic,
        // which clang 14 refuses for a binding.
        const std::string& name = named_topic.first;
        moxel::BusTopic& topic = named_topic.second;
        // Sorted through an index, so that the facts stay beside their endpoints.
        const auto& facts = facts_by_topic[name];
        std::vector<std::size_t> order(topic.endpoints.size());
        for (std::size_t i = 0; i < order.size(); ++i)
        {
            order[i] = i;
        }
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            const auto& x = topic.endpoints[a];
            const auto& y = topic.endpoints[b];
            if (x.is_writer != y.is_writer)
            {
                return x.is_writer;
            }
            return by_name(x.owner, y.owner);
        });
        std::vector<moxel::BusEndpoint> sorted;
        for (const std::size_t i : order)
        {
            sorted.push_back(std::move(topic.endpoints[i]));
        }
        topic.endpoints = std::move(sorted);
        for (std::size_t w = 0; w < order.size() && topic.endpoints[w].is_writer; ++w)
        {
            for (std::size_t r = 0; r < order.size(); ++r)
            {
                if (topic.endpoints[r].is_writer)
                {
                    continue;
                }
                auto blockers = match_blockers(*facts[order[w]], *facts[order[r]]);
                if (!blockers.empty())
                {
                    topic.mismatches.push_back({w, r, std::move(blockers)});
                }
            }
        }
    }
    return snapshot;
}

}  // namespace moxel::detail
