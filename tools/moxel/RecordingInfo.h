#pragma once

#include <string>

namespace moxel_tool {

/// `moxel info FILE`: what a recording holds, as text or one JSON object.
int run_recording_info(const std::string& path, bool json);

}  // namespace moxel_tool
