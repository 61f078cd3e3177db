#pragma once

#include <string>

#include <fastrtps/types/TypesBase.h>

namespace moxel::detail {

/// Throws moxel::DdsError "<failure>: Fast DDS returned code N[; <consequence>]".
[[noreturn]] void throw_dds_error(eprosima::fastrtps::types::ReturnCode_t code, const std::string& failure,
                                  const std::string& consequence = "");

/// throw_dds_error unless `code` is OK.
inline void check_dds(eprosima::fastrtps::types::ReturnCode_t code, const std::string& failure)
{
    if (code != eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK)
    {
        throw_dds_error(code, failure);
    }
}

}  // namespace moxel::detail
