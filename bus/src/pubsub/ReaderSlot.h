#pragma once

#include "discovery/ReaderRole.h"

#include <tuple>

namespace moxel::detail {

/// Which of a subscription's readers took a copy: its role, and whether it
/// is one of the incoming readers, on a participant that is taking over from
/// the client's current one. The incoming readers bring the same writers as
/// the current ones, and their replays of what was delivered: until they
/// take over, what they bring waits for the current readers' copy (and is
/// then dropped as a duplicate), unless the writer is one that only the
/// incoming participant knows.
struct ReaderSlot
{
    ReaderRole role = ReaderRole::transient_local;
    bool incoming = false;

    bool operator==(const ReaderSlot& other) const { return role == other.role && incoming == other.incoming; }
    bool operator!=(const ReaderSlot& other) const { return !(*this == other); }
    /// The order of preference: by role, the current reader before an incoming one.
    bool operator<(const ReaderSlot& other) const
    {
        return std::tie(role, incoming) < std::tie(other.role, other.incoming);
    }

    /// The same reader once the incoming readers have taken over.
    static ReaderSlot after_hand_over(ReaderSlot slot)
    {
        slot.incoming = false;
        return slot;
    }
};

}  // namespace moxel::detail
