#pragma once

#include <functional>
#include <string>

namespace moxel::tool {

/// `moxel info FILE`: what a recording holds, as text or one JSON object;
/// `stop` (asked as the file is read) ends it early.
int run_recording_info(const std::string& path, bool json, const std::function<bool()>& stop);

}  // namespace moxel::tool
