#include "Discovery.h"

#include <algorithm>
#include <sstream>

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
    auto discovered = remote_readers_.find(topic);
    if (discovered == remote_readers_.end())
    {
        return true;
    }
    auto matched = matched_readers_.find(topic);
    return std::all_of(discovered->second.begin(), discovered->second.end(), [&](const GUID_t& reader) {
        return matched != matched_readers_.end() && matched->second.count(reader) > 0;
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
        case ParticipantDiscoveryInfo::REMOVED_PARTICIPANT:
        case ParticipantDiscoveryInfo::DROPPED_PARTICIPANT:
            participants_.erase(prefix);
            for (auto& [topic, readers] : remote_readers_)
            {
                for (auto it = readers.begin(); it != readers.end();)
                {
                    it = it->guidPrefix == prefix ? readers.erase(it) : std::next(it);
                }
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
    const GUID_t guid = info.info.guid();
    const std::string topic = info.info.topicName().to_string();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (is_local(guid))
        {
            return;
        }
        switch (info.status)
        {
        case ReaderDiscoveryInfo::DISCOVERED_READER:
            remote_readers_[topic].insert(guid);
            endpoint_seen_locked(guid);
            break;
        case ReaderDiscoveryInfo::REMOVED_READER:
            remote_readers_[topic].erase(guid);
            break;
        default:
            return;
        }
        touch_locked();
    }
    changed_.notify_all();
}

void Discovery::on_publisher_discovery(eprosima::fastdds::dds::DomainParticipant*, WriterDiscoveryInfo&& info)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (info.status == WriterDiscoveryInfo::DISCOVERED_WRITER)
        {
            endpoint_seen_locked(info.info.guid());
        }
        touch_locked();
    }
    changed_.notify_all();
}

void Discovery::endpoint_seen_locked(const GUID_t& endpoint)
{
    auto it = participants_.find(endpoint.guidPrefix);
    if (it != participants_.end())
    {
        it->second.endpoints_seen = true;
    }
}

}  // namespace moxel::detail
