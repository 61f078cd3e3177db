#pragma once

#include <chrono>

namespace moxel::detail {

/// Whether a message is a stale replay: one that its writer retained for
/// late joiners and published longer than `window` before the subscription
/// began. A plain value type, for one subscription.
///
/// What a writer retained comes first, in one burst with its first message
/// here: so only what arrives within `window` of the writer's first arrival
/// here can be a replay (counted from that arrival, not from the match: on a
/// slow host the burst came seconds after the match), and what arrives later
/// is new, whatever its time stamp says, since the stamp is another host's
/// clock (were this host's clock ahead by more than the window, every
/// message would look stale). A replay is judged by its source time stamp
/// against the subscription's start, not the match: on a lossy link the
/// writer can match this reader seconds before this reader matches the
/// writer, and what it sent meanwhile was sent to this reader.
struct ReplayRule
{
    using SystemTime = std::chrono::system_clock::time_point;

    ReplayRule(SystemTime subscription_start, std::chrono::milliseconds window_)
        : oldest_accepted(subscription_start - window_), window(window_)
    {
    }

    /// `first_arrival`: when the writer's first message arrived here;
    /// `arrived`: this one; `published`: its source time stamp.
    bool stale(SystemTime first_arrival, SystemTime arrived, SystemTime published) const
    {
        return arrived - first_arrival <= window && published < oldest_accepted;
    }

    SystemTime oldest_accepted;
    std::chrono::milliseconds window;
};

}  // namespace moxel::detail
