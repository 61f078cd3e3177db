#pragma once

#include "moxel/BusSnapshot.h"
#include "moxel/Export.h"
#include "moxel/Moxel.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace moxel {

/// Listens to the bus on a domain without publishing or subscribing, and
/// tells what discovery found: the members, and the writers and readers of
/// each topic. It joins as a participant of its own, with the same
/// participant settings as a `Moxel` client, and is itself left out.
class MOXEL_PUBLIC BusSurvey
{
public:
    /// Joins `domain_id` as `participant_name`; `log` gets the participant's
    /// log lines and Fast DDS's, as a client's does. Throws std::runtime_error
    /// when the participant cannot be created.
    BusSurvey(uint32_t domain_id, std::string participant_name, Moxel::LogFunction log);
    ~BusSurvey();

    BusSurvey(const BusSurvey&) = delete;
    BusSurvey& operator=(const BusSurvey&) = delete;

    /// What discovery reported until now. Members that left are gone; a
    /// member that died stays until its lease runs out.
    BusSnapshot snapshot() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace moxel
