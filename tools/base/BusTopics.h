#pragma once

#include "moxel/BusSnapshot.h"

#include <set>
#include <string>
#include <vector>

namespace moxel::base {

/// The topics of the bus's wire type that discovery found, other than `known`.
std::vector<std::string> new_wire_topics(const moxel::BusSnapshot& snapshot, const std::set<std::string>& known);

}  // namespace moxel::base
