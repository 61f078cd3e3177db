#pragma once

#include <cstdint>
#include <set>

namespace moxel::detail {

/// The participant id one of this process's participants holds, from the
/// moment it is about to be made until it is gone.
///
/// Fast DDS 2.9.1 numbers a process's participants with a counter that never
/// goes back and derives their ports from the number: the 64th participant a
/// process ever made would listen beyond the host-local initial peers (ids 0
/// to 62), where no member looks for it, and on domain 232 beyond port 65535,
/// where Fast DDS ends the process. So each participant takes the lowest id
/// that no live participant of this process holds, and gives it back when it
/// goes. Another process's participants need no care: Fast DDS moves to the
/// next id's ports where a port is taken. Thread-safe.
class ParticipantIdLease
{
public:
    /// Takes the lowest id that neither another lease nor `also_taken` (the
    /// ids of participants this library did not make) holds.
    explicit ParticipantIdLease(const std::set<int32_t>& also_taken);
    ~ParticipantIdLease();

    ParticipantIdLease(const ParticipantIdLease&) = delete;
    ParticipantIdLease& operator=(const ParticipantIdLease&) = delete;

    int32_t id() const { return id_; }

private:
    int32_t id_;
};

}  // namespace moxel::detail
