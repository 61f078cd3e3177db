#pragma once

#include "common/LogSink.h"

namespace moxel::detail {

/// Routes Fast DDS's own warnings and errors to the clients' log sinks.
///
/// Fast DDS keeps one log per process, so an entry cannot be traced to the
/// participant that caused it: every live client receives every entry.
/// The first registration replaces Fast DDS's console output for good.
class FastddsLogRouter
{
public:
    /// Routes to `sink` until as many `remove` as `add`: each entry reaches a
    /// sink once, however many participants route to it.
    static void add(const LogSink* sink);
    static void remove(const LogSink* sink);

    /// Says that a participant with a shared-memory transport is about to be
    /// made; `forget_new_segment` that it was not made after all.
    ///
    /// Fast DDS 2.9.1 zeroes a new segment through one buffer as large as the
    /// segment and leaves it for the first allocation to reclaim; that reclaim
    /// runs down its "segment full" path and warns "Buffer is being
    /// invalidated, segment_size may be insufficient" although nothing was in
    /// use. One such warning per new segment is dropped; the others, where a
    /// segment really filled with samples its readers had not taken, are said
    /// for what they are.
    static void expect_new_segment();
    static void forget_new_segment();
};

}  // namespace moxel::detail
