#include "Discovery.h"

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

std::string to_text(const eprosima::fastrtps::rtps::GUID_t& guid)
{
    std::ostringstream out;
    out << guid;
    return out.str();
}

std::string to_text(const eprosima::fastrtps::rtps::GuidPrefix_t& prefix)
{
    std::ostringstream out;
    out << prefix;
    return out.str();
}

void Discovery::set_local_prefix(const eprosima::fastrtps::rtps::GuidPrefix_t& prefix)
{
    std::lock_guard<std::mutex> lock(mutex_);
    local_prefix_ = prefix;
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
    auto matched = matched_readers_.find(topic);
    return std::all_of(endpoints_.begin(), endpoints_.end(), [&](const auto& entry) {
        const auto& [guid, endpoint] = entry;
        return endpoint.is_writer || endpoint.topic != topic ||
               (matched != matched_readers_.end() && matched->second.count(guid) > 0);
    });
}

void Discovery::wait_until_settled(const std::string& topic, Clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (auto now = Clock::now(); now < deadline && !settled_locked(topic, now); now = Clock::now())
    {
        // Woken by discovery events; otherwise re-checked when the settling time may have passed.
        changed_.wait_until(lock, std::min(deadline, std::max(now, last_event_ + settling_time) +
                                                         std::chrono::milliseconds(1)));
    }
}

std::size_t Discovery::matched_remote_locked(const std::string& topic) const
{
    auto matched = matched_readers_.find(topic);
    if (matched == matched_readers_.end())
    {
        return 0;
    }
    return static_cast<std::size_t>(std::count_if(matched->second.begin(), matched->second.end(),
                                                  [&](const GUID_t& reader) { return !is_local(reader); }));
}

bool Discovery::wait_for_matched_readers(const std::string& topic, std::size_t count, Clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return matched_remote_locked(topic) >= count; });
}

void Discovery::on_participant_discovery(eprosima::fastdds::dds::DomainParticipant*,
                                         ParticipantDiscoveryInfo&& info)
{
    const auto& prefix = info.info.m_guid.guidPrefix;
    const std::string name = info.info.m_participantName.to_string();
    std::string event;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        switch (info.status)
        {
        case ParticipantDiscoveryInfo::DISCOVERED_PARTICIPANT:
            participants_[prefix].name = name;
            event = "discovered";
            break;
        case ParticipantDiscoveryInfo::CHANGED_QOS_PARTICIPANT:
            // A new name, say; nothing to log.
            participants_[prefix].name = name;
            return;
        case ParticipantDiscoveryInfo::REMOVED_PARTICIPANT:
        case ParticipantDiscoveryInfo::DROPPED_PARTICIPANT:
            participants_.erase(prefix);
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
    endpoint_changed(info.info.guid(), {info.info.topicName().to_string(), info.info.typeName().to_string(), false},
                     info.status == ReaderDiscoveryInfo::DISCOVERED_READER ||
                         info.status == ReaderDiscoveryInfo::CHANGED_QOS_READER);
}

void Discovery::on_publisher_discovery(eprosima::fastdds::dds::DomainParticipant*, WriterDiscoveryInfo&& info)
{
    endpoint_changed(info.info.guid(), {info.info.topicName().to_string(), info.info.typeName().to_string(), true},
                     info.status == WriterDiscoveryInfo::DISCOVERED_WRITER ||
                         info.status == WriterDiscoveryInfo::CHANGED_QOS_WRITER);
}

void Discovery::endpoint_changed(const GUID_t& guid, RemoteEndpoint endpoint, bool present)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (is_local(guid))
        {
            return;
        }
        if (present)
        {
            endpoints_[guid] = std::move(endpoint);
            auto owner = participants_.find(guid.guidPrefix);
            if (owner != participants_.end())
            {
                owner->second.endpoints_seen = true;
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
    for (const auto& [guid, endpoint] : endpoints_)
    {
        moxel::BusTopic& topic = snapshot.topics[endpoint.topic];
        topic.type_name = endpoint.type_name;
        topic.endpoints.push_back({endpoint.is_writer, member_locked(guid.guidPrefix)});
    }
    auto by_name = [](const moxel::BusMember& a, const moxel::BusMember& b) {
        return std::tie(a.name, a.guid_prefix) < std::tie(b.name, b.guid_prefix);
    };
    std::sort(snapshot.members.begin(), snapshot.members.end(), by_name);
    for (auto& [name, topic] : snapshot.topics)
    {
        std::stable_sort(topic.endpoints.begin(), topic.endpoints.end(),
                         [&](const moxel::BusEndpoint& a, const moxel::BusEndpoint& b) {
                             if (a.is_writer != b.is_writer)
                             {
                                 return a.is_writer;
                             }
                             return by_name(a.owner, b.owner);
                         });
    }
    return snapshot;
}

}  // namespace moxel::detail
