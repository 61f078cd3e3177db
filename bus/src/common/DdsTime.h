#pragma once

#include <chrono>
#include <cstdint>

#include <fastdds/rtps/common/Time_t.h>

namespace moxel::detail {

/// A std::chrono duration as Fast DDS's Duration_t.
inline eprosima::fastrtps::Duration_t to_duration(std::chrono::nanoseconds time)
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time);
    return eprosima::fastrtps::Duration_t(static_cast<int32_t>(seconds.count()),
                                          static_cast<uint32_t>((time - seconds).count()));
}

}  // namespace moxel::detail
