#pragma once

#include <cstdint>
#include <string>

namespace moxel::detail {

/// What a name in /dev/shm is to Fast DDS's shared-memory transport.
struct SharedMemoryName
{
    enum class Kind
    {
        unrelated,     // not a Fast DDS name
        segment,       // "fastrtps_<16 hex digits>": a participant's buffers
        segment_lock,  // "<segment>_el": held by the segment's owner while it lives
        port,          // "fastrtps_port<N>": a participant's receive queue
        port_lock,     // "fastrtps_port<N>_el"
        port_mutex,    // "sem.fastrtps_port<N>_mutex": the port's named semaphore
    };

    Kind kind = Kind::unrelated;
    /// The port number, for the port kinds.
    uint32_t port = 0;
    /// For the segment kinds: the segment's file name ("fastrtps_<id>");
    /// for the port kinds: the port's file name ("fastrtps_port<N>").
    std::string base;
};

/// Classifies the file name `name` (no folder). Any text is taken, of any
/// length; whatever does not follow Fast DDS's naming exactly is unrelated.
SharedMemoryName classify_shared_memory_name(const std::string& name);

}  // namespace moxel::detail
