#pragma once

#include <string>

namespace moxel::tool {

/// What is wrong with the XML profile file that FASTRTPS_DEFAULT_PROFILES_FILE
/// names ("" when it is unset or the file is a readable XML document).
/// Fast DDS would go on without it, and the tool would quietly run on other
/// settings than the user asked for.
std::string named_profile_fault();

}  // namespace moxel::tool
