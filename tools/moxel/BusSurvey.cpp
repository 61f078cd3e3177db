#include "BusSurvey.h"

#include "Discovery.h"
#include "FastddsLogRouter.h"
#include "LogSink.h"
#include "ParticipantSettings.h"
#include "StaleSharedMemory.h"

#include <algorithm>
#include <stdexcept>

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>

using namespace eprosima::fastdds::dds;
using namespace eprosima::fastrtps::rtps;

namespace moxel_tool {

// Fast DDS's log goes to the same place as the bus clients' logs.
struct BusSurvey::LogRegistration
{
    explicit LogRegistration(std::function<void(const std::string&)> log) : sink(std::move(log))
    {
        moxel::detail::FastddsLogRouter::add(&sink);
    }
    ~LogRegistration() { moxel::detail::FastddsLogRouter::remove(&sink); }
    moxel::detail::LogSink sink;
};

BusSurvey::BusSurvey(uint32_t domain, const std::string& name, std::function<void(const std::string&)> log)
    : log_registration_(std::make_unique<LogRegistration>(std::move(log)))
{
    const auto settings = moxel::detail::choose_and_log_participant_settings(name, domain, log_registration_->sink);
    if (settings.uses_shared_memory)
    {
        cleanup_.emplace(log_registration_->sink);
    }
    participant_ = DomainParticipantFactory::get_instance()->create_participant(domain, settings.qos, this,
                                                                               StatusMask::none());
    if (participant_ == nullptr)
    {
        throw std::runtime_error("cannot create the participant \"" + name + "\" on domain " +
                                 std::to_string(domain) + ": Fast DDS refused it (see the fastdds log lines)");
    }
}

BusSurvey::~BusSurvey()
{
    if (participant_ != nullptr)
    {
        DomainParticipantFactory::get_instance()->delete_participant(participant_);
    }
}

BusSurvey::Snapshot BusSurvey::snapshot() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto member_of = [&](const GuidPrefix_t& prefix) {
        const auto it = participants_.find(prefix);
        return Member{it == participants_.end() ? "" : it->second, moxel::detail::to_text(prefix)};
    };
    Snapshot snapshot;
    for (const auto& [prefix, name] : participants_)
    {
        snapshot.members.push_back(member_of(prefix));
    }
    for (const auto& [guid, record] : endpoints_)
    {
        Topic& topic = snapshot.topics[record.topic];
        topic.type_name = record.type_name;
        topic.endpoints.push_back({record.is_writer, member_of(guid.guidPrefix)});
    }
    auto by_name = [](const Member& a, const Member& b) {
        return std::tie(a.name, a.guid_prefix) < std::tie(b.name, b.guid_prefix);
    };
    std::sort(snapshot.members.begin(), snapshot.members.end(), by_name);
    for (auto& [name, topic] : snapshot.topics)
    {
        std::sort(topic.endpoints.begin(), topic.endpoints.end(), [&](const Endpoint& a, const Endpoint& b) {
            if (a.is_writer != b.is_writer)
            {
                return a.is_writer;
            }
            return by_name(a.owner, b.owner);
        });
    }
    return snapshot;
}

void BusSurvey::on_participant_discovery(DomainParticipant*, ParticipantDiscoveryInfo&& info)
{
    const GuidPrefix_t prefix = info.info.m_guid.guidPrefix;
    std::lock_guard<std::mutex> lock(mutex_);
    switch (info.status)
    {
    case ParticipantDiscoveryInfo::DISCOVERED_PARTICIPANT:
    case ParticipantDiscoveryInfo::CHANGED_QOS_PARTICIPANT:
        participants_[prefix] = info.info.m_participantName.to_string();
        break;
    case ParticipantDiscoveryInfo::REMOVED_PARTICIPANT:
    case ParticipantDiscoveryInfo::DROPPED_PARTICIPANT:
        participants_.erase(prefix);
        for (auto it = endpoints_.begin(); it != endpoints_.end();)
        {
            it = it->first.guidPrefix == prefix ? endpoints_.erase(it) : std::next(it);
        }
        break;
    default:
        break;
    }
}

void BusSurvey::on_subscriber_discovery(DomainParticipant*, ReaderDiscoveryInfo&& info)
{
    endpoint_changed(info.info.guid(), {info.info.topicName().to_string(), info.info.typeName().to_string(), false},
                     info.status == ReaderDiscoveryInfo::DISCOVERED_READER ||
                         info.status == ReaderDiscoveryInfo::CHANGED_QOS_READER);
}

void BusSurvey::on_publisher_discovery(DomainParticipant*, WriterDiscoveryInfo&& info)
{
    endpoint_changed(info.info.guid(), {info.info.topicName().to_string(), info.info.typeName().to_string(), true},
                     info.status == WriterDiscoveryInfo::DISCOVERED_WRITER ||
                         info.status == WriterDiscoveryInfo::CHANGED_QOS_WRITER);
}

void BusSurvey::endpoint_changed(const GUID_t& guid, EndpointRecord record, bool present)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (present)
    {
        endpoints_[guid] = std::move(record);
    }
    else
    {
        endpoints_.erase(guid);
    }
}

}  // namespace moxel_tool
