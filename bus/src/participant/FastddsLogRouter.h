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
    static void add(const LogSink* sink);
    static void remove(const LogSink* sink);
};

}  // namespace moxel::detail
