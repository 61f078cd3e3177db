#pragma once

#include "StaleSharedMemory.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantListener.hpp>
#include <fastdds/rtps/common/Guid.h>

namespace moxel_tool {

/// What a participant that only listens learns of the bus through discovery:
/// the other participants, and the writers and readers of each topic.
class BusSurvey final : public eprosima::fastdds::dds::DomainParticipantListener
{
public:
    struct Member
    {
        std::string name;
        std::string guid_prefix;
    };
    struct Endpoint
    {
        bool is_writer = false;
        Member owner;
    };
    struct Topic
    {
        std::string type_name;
        std::vector<Endpoint> endpoints;  // writers first, then readers
    };
    struct Snapshot
    {
        std::vector<Member> members;  // by name
        std::map<std::string, Topic> topics;
    };

    /// Joins `domain` as `name`, with the same participant settings as a bus
    /// client (the host-local default, or a default XML profile). Lines of
    /// the participant's and of Fast DDS's log go to `log`.
    BusSurvey(uint32_t domain, const std::string& name, std::function<void(const std::string&)> log);
    ~BusSurvey() override;

    BusSurvey(const BusSurvey&) = delete;
    BusSurvey& operator=(const BusSurvey&) = delete;

    /// What was discovered until now.
    Snapshot snapshot() const;

    void on_participant_discovery(eprosima::fastdds::dds::DomainParticipant* participant,
                                  eprosima::fastrtps::rtps::ParticipantDiscoveryInfo&& info) override;
    void on_subscriber_discovery(eprosima::fastdds::dds::DomainParticipant* participant,
                                 eprosima::fastrtps::rtps::ReaderDiscoveryInfo&& info) override;
    void on_publisher_discovery(eprosima::fastdds::dds::DomainParticipant* participant,
                                eprosima::fastrtps::rtps::WriterDiscoveryInfo&& info) override;

private:
    using GUID_t = eprosima::fastrtps::rtps::GUID_t;
    struct EndpointRecord
    {
        std::string topic, type_name;
        bool is_writer = false;
    };
    void endpoint_changed(const GUID_t& guid, EndpointRecord record, bool present);

    struct LogRegistration;
    std::unique_ptr<LogRegistration> log_registration_;
    std::optional<moxel::detail::StaleSegmentCleanup> cleanup_;  // after the sink it logs to
    eprosima::fastdds::dds::DomainParticipant* participant_ = nullptr;

    mutable std::mutex mutex_;
    std::map<eprosima::fastrtps::rtps::GuidPrefix_t, std::string> participants_;
    std::map<GUID_t, EndpointRecord> endpoints_;
};

}  // namespace moxel_tool
