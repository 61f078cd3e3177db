#pragma once

#include "moxel/BusSurvey.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace moxel::tool {

/// The participants of `domain` and the writers and readers of each topic;
/// with `qos`, each endpoint's QoS and filter, the companion readers, and the
/// writers and readers that cannot match. No trailing newline.
std::string bus_text(const moxel::BusSnapshot& snapshot, uint32_t domain, bool qos);

/// The same, everything included, as one JSON object on one line.
std::string bus_json(const moxel::BusSnapshot& snapshot, uint32_t domain);

/// One topic: its writers and readers with their QoS and filters, and the
/// pairs that cannot match (companions only with `qos`).
std::string topic_text(const std::string& name, const moxel::BusTopic& topic, bool qos);

/// The topics of `snapshot` whose names `topic` is probably a slip for.
std::vector<std::string> topics_close_to(const moxel::BusSnapshot& snapshot, const std::string& topic);

/// One topic as a JSON object.
std::string topic_json(const std::string& name, const moxel::BusTopic& topic);

}  // namespace moxel::tool
