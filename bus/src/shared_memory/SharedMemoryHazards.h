#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace moxel::detail {

/// The ports a participant on one domain may open in /dev/shm: its own and
/// those of every other participant on that domain.
struct PortRange
{
    uint32_t first = 0;
    uint32_t count = 0;

    bool contains(uint32_t port) const { return port >= first && port - first < count; }
};

/// The first entry of `directory` that would make Fast DDS 2.9.1 hang or
/// abort when a participant uses shared memory on the ports of `ports`, as a
/// sentence that names the file and what is wrong with it; nullopt when there
/// is none. Fast DDS waits forever on a FIFO or on an empty port file whose
/// creator died, and aborts on a port semaphore that is not one.
///
/// Run it after remove_stale_ports: empty port files that are provably stale
/// are gone then, and one that is still empty a moment later is a hazard.
std::optional<std::string> find_shared_memory_hazard(const std::string& directory, PortRange ports);

}  // namespace moxel::detail
