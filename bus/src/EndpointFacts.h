#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <fastdds/dds/publisher/qos/WriterQos.hpp>
#include <fastdds/dds/subscriber/qos/ReaderQos.hpp>
#include <fastdds/rtps/common/Time_t.h>

namespace moxel::detail {

/// What a subscription does with a writer: which of its readers delivers it.
/// DDS matches a volatile writer with no transient-local reader and a
/// best-effort writer with no reliable one, so a subscription keeps a
/// reader of each kind that a writer on its topic needs.
enum class ReaderRole : uint8_t
{
    transient_local,  // reliable, transient-local: every Moxel writer
    volatile_companion,
    best_effort_companion,
};

constexpr std::size_t reader_role_count = 3;

const char* name_of(ReaderRole role);

/// What discovery announced of an endpoint that decides whether a writer
/// and a reader can match, and what the bus shows of it.
struct EndpointFacts
{
    std::string type_name;
    bool reliable = true;
    /// VOLATILE < TRANSIENT_LOCAL < TRANSIENT < PERSISTENT, as in DDS.
    int durability = 0;
    bool exclusive_ownership = false;
    eprosima::fastrtps::Duration_t deadline;
    int liveliness_kind = 0;
    eprosima::fastrtps::Duration_t liveliness_lease;
    bool disable_positive_acks = false;
    std::vector<std::string> partitions;
    /// The endpoint's user data as text; what Moxel endpoints announce of
    /// themselves (role, history).
    std::string user_data;
};

EndpointFacts facts_of(const eprosima::fastdds::dds::WriterQos& qos, const std::string& type_name);
EndpointFacts facts_of(const eprosima::fastdds::dds::ReaderQos& qos, const std::string& type_name);

/// The reader a subscription delivers `writer` through.
ReaderRole role_for(const EndpointFacts& writer);

/// Why `writer` and `reader` cannot match, as DDS QoS policy names
/// ("RELIABILITY", "DURABILITY", ...) and "TYPE" or "PARTITION" (which stop
/// a match without an incompatible-QoS status); empty when they can.
std::vector<std::string> match_blockers(const EndpointFacts& writer, const EndpointFacts& reader);

/// The name of a DDS QoS policy id (fastdds::dds::QosPolicyId_t), or "policy N".
std::string policy_name(uint32_t policy_id);

/// "reliable" / "best-effort", "volatile" / "transient-local" / ..., for listings.
const char* reliability_text(const EndpointFacts& facts);
const char* durability_text(const EndpointFacts& facts);

/// The user data a Moxel endpoint announces: "moxel role=<role> history=keep-all,<depth>".
std::string moxel_user_data(const char* role, int32_t history_depth);

/// The value of `key` in a Moxel endpoint's user data; "" when it has none
/// (an endpoint of another program).
std::string moxel_user_data_value(const std::string& user_data, const std::string& key);

}  // namespace moxel::detail
