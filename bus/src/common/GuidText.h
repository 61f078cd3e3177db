#pragma once

#include <string>

#include <fastdds/rtps/common/Guid.h>

namespace moxel::detail {

/// Text form of a GUID for log lines ("01.0f.…|0.0.1.3").
std::string to_text(const eprosima::fastrtps::rtps::GUID_t& guid);

/// Text form of a participant's GUID prefix ("01.0f.…") for log lines and listings.
std::string to_text(const eprosima::fastrtps::rtps::GuidPrefix_t& prefix);

}  // namespace moxel::detail
