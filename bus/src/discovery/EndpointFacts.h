#pragma once

#include "discovery/ReaderRole.h"

#include <cstdint>
#include <string>
#include <vector>

#include <fastdds/dds/publisher/qos/WriterQos.hpp>
#include <fastdds/dds/subscriber/qos/ReaderQos.hpp>
#include <fastdds/rtps/common/Time_t.h>

namespace moxel::detail {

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
    /// The data representations announced, in order (empty: XCDR1 alone).
    std::vector<int16_t> representations;
    /// A reader's content filter, as announced (expression "" for none).
    std::string filter_expression;
    std::vector<std::string> filter_parameters;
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
/// DATA_REPRESENTATION, which Fast DDS 2.9.1 does not check, is the
/// XTypes rule that other implementations apply on their side: the
/// writer's first representation must be one that the reader announces.
std::vector<std::string> match_blockers(const EndpointFacts& writer, const EndpointFacts& reader);

/// "XCDR1", "XCDR2", "XML" or "representation N", for log lines.
std::string representation_name(int16_t representation);

/// The name of a DDS QoS policy id (fastdds::dds::QosPolicyId_t), or "policy N".
std::string policy_name(uint32_t policy_id);

/// "reliable" / "best-effort", "volatile" / "transient-local" / ..., for listings.
const char* reliability_text(const EndpointFacts& facts);
const char* durability_text(const EndpointFacts& facts);

}  // namespace moxel::detail
