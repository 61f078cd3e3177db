#include "discovery/EndpointFacts.h"

#include <algorithm>
#include <fnmatch.h>

#include <fastdds/dds/core/policy/QosPolicies.hpp>

namespace moxel::detail {
namespace {

using namespace eprosima::fastdds::dds;

template <typename Qos>
EndpointFacts common_facts(const Qos& qos, const std::string& type_name)
{
    EndpointFacts facts;
    facts.type_name = type_name;
    facts.reliable = qos.m_reliability.kind == RELIABLE_RELIABILITY_QOS;
    facts.durability = static_cast<int>(qos.m_durability.kind);
    facts.exclusive_ownership = qos.m_ownership.kind == EXCLUSIVE_OWNERSHIP_QOS;
    facts.deadline = qos.m_deadline.period;
    facts.liveliness_kind = static_cast<int>(qos.m_liveliness.kind);
    facts.liveliness_lease = qos.m_liveliness.lease_duration;
    facts.disable_positive_acks = qos.m_disablePositiveACKs.enabled;
    facts.partitions = qos.m_partition.names();
    facts.representations.assign(qos.representation.m_value.begin(), qos.representation.m_value.end());
    facts.user_data.assign(qos.m_userData.begin(), qos.m_userData.end());
    return facts;
}

bool matches_pattern(const std::string& pattern, const std::string& name)
{
    return fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

// DDS's partition rule: one name of each side matches the other (names may be
// patterns); no partition at all is the empty one.
bool partitions_meet(const std::vector<std::string>& writer, const std::vector<std::string>& reader)
{
    const std::vector<std::string> none{""};
    const auto& ours = writer.empty() ? none : writer;
    const auto& theirs = reader.empty() ? none : reader;
    for (const auto& a : ours)
    {
        for (const auto& b : theirs)
        {
            if (a == b || matches_pattern(a, b) || matches_pattern(b, a))
            {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

const char* name_of(ReaderRole role)
{
    switch (role)
    {
    case ReaderRole::transient_local:
        return "transient-local";
    case ReaderRole::volatile_companion:
        return "volatile";
    case ReaderRole::best_effort_companion:
        return "best-effort";
    }
    return "?";
}

EndpointFacts facts_of(const WriterQos& qos, const std::string& type_name)
{
    return common_facts(qos, type_name);
}

EndpointFacts facts_of(const ReaderQos& qos, const std::string& type_name)
{
    return common_facts(qos, type_name);
}

ReaderRole role_for(const EndpointFacts& writer)
{
    if (!writer.reliable)
    {
        return ReaderRole::best_effort_companion;
    }
    return writer.durability == VOLATILE_DURABILITY_QOS ? ReaderRole::volatile_companion : ReaderRole::transient_local;
}

// The rules of Fast DDS 2.9.1's EDP::valid_matching, in its order.
std::vector<std::string> match_blockers(const EndpointFacts& writer, const EndpointFacts& reader)
{
    std::vector<std::string> blockers;
    if (writer.type_name != reader.type_name)
    {
        blockers.emplace_back("TYPE");
    }
    if (!writer.reliable && reader.reliable)
    {
        blockers.emplace_back("RELIABILITY");
    }
    if (writer.durability < reader.durability)
    {
        blockers.emplace_back("DURABILITY");
    }
    if (writer.exclusive_ownership != reader.exclusive_ownership)
    {
        blockers.emplace_back("OWNERSHIP");
    }
    if (writer.deadline > reader.deadline)
    {
        blockers.emplace_back("DEADLINE");
    }
    if (!writer.disable_positive_acks && reader.disable_positive_acks)
    {
        blockers.emplace_back("DISABLEPOSITIVEACKS");
    }
    if (writer.liveliness_lease > reader.liveliness_lease || writer.liveliness_kind < reader.liveliness_kind)
    {
        blockers.emplace_back("LIVELINESS");
    }
    const int16_t written =
        writer.representations.empty() ? int16_t{XCDR_DATA_REPRESENTATION} : writer.representations.front();
    const bool readable = reader.representations.empty()
                              ? written == XCDR_DATA_REPRESENTATION
                              : std::find(reader.representations.begin(), reader.representations.end(), written) !=
                                    reader.representations.end();
    if (!readable)
    {
        blockers.emplace_back("DATA_REPRESENTATION");
    }
    if (!partitions_meet(writer.partitions, reader.partitions))
    {
        blockers.emplace_back("PARTITION");
    }
    return blockers;
}

std::string representation_name(int16_t representation)
{
    switch (representation)
    {
    case XCDR_DATA_REPRESENTATION:
        return "XCDR1";
    case XCDR2_DATA_REPRESENTATION:
        return "XCDR2";
    case XML_DATA_REPRESENTATION:
        return "XML";
    default:
        return "representation " + std::to_string(representation);
    }
}

std::string policy_name(uint32_t policy_id)
{
    switch (policy_id)
    {
    case USERDATA_QOS_POLICY_ID:
        return "USER_DATA";
    case DURABILITY_QOS_POLICY_ID:
        return "DURABILITY";
    case PRESENTATION_QOS_POLICY_ID:
        return "PRESENTATION";
    case DEADLINE_QOS_POLICY_ID:
        return "DEADLINE";
    case LATENCYBUDGET_QOS_POLICY_ID:
        return "LATENCY_BUDGET";
    case OWNERSHIP_QOS_POLICY_ID:
        return "OWNERSHIP";
    case LIVELINESS_QOS_POLICY_ID:
        return "LIVELINESS";
    case PARTITION_QOS_POLICY_ID:
        return "PARTITION";
    case RELIABILITY_QOS_POLICY_ID:
        return "RELIABILITY";
    case DESTINATIONORDER_QOS_POLICY_ID:
        return "DESTINATION_ORDER";
    case HISTORY_QOS_POLICY_ID:
        return "HISTORY";
    case RESOURCELIMITS_QOS_POLICY_ID:
        return "RESOURCE_LIMITS";
    case DATAREPRESENTATION_QOS_POLICY_ID:
        return "DATA_REPRESENTATION";
    case DISABLEPOSITIVEACKS_QOS_POLICY_ID:
        return "DISABLEPOSITIVEACKS";
    default:
        return "policy " + std::to_string(policy_id);
    }
}

const char* reliability_text(const EndpointFacts& facts)
{
    return facts.reliable ? "reliable" : "best-effort";
}

const char* durability_text(const EndpointFacts& facts)
{
    switch (facts.durability)
    {
    case VOLATILE_DURABILITY_QOS:
        return "volatile";
    case TRANSIENT_LOCAL_DURABILITY_QOS:
        return "transient-local";
    case TRANSIENT_DURABILITY_QOS:
        return "transient";
    default:
        return "persistent";
    }
}

}  // namespace moxel::detail
