#pragma once

#include <cstdint>
#include <string>

namespace moxel::detail {

/// What a folder such as /dev/shm offers a new shared-memory segment.
struct SharedMemoryRoom
{
    /// Whether files can be created there at all.
    bool writable = false;
    /// Bytes free for this process's user.
    uint64_t free_bytes = 0;
    /// Why it is not writable ("is missing", "is read-only", ...); empty when it is.
    std::string problem;
};

/// Asks `directory` how much room it has (statvfs) and whether a file can be
/// created in it (a test file, removed at once).
SharedMemoryRoom measure_shared_memory_room(const std::string& directory = "/dev/shm");

/// "1.5 MiB", "640 KiB", "12 bytes".
std::string byte_size_text(uint64_t bytes);

}  // namespace moxel::detail
