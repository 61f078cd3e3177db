#pragma once

#include <string>

namespace moxel::base {

/// This host's name, as recordings and the bridge's page name it ("" when
/// the system does not say).
std::string host_name();

}  // namespace moxel::base
