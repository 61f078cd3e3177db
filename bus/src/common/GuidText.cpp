#include "common/GuidText.h"

#include <sstream>

namespace moxel::detail {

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

}  // namespace moxel::detail
