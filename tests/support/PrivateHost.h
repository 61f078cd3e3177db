#pragma once

#include <cstdint>
#include <string>

namespace moxel_test {

/// Moves this process, and every process it starts from then on, into a
/// mount and a network namespace of its own: /dev/shm becomes a fresh tmpfs
/// of `shm_bytes`, and the only network is a loopback that is up. The host's
/// /dev/shm and network are never touched; the namespaces end with the
/// process (each ctest test runs in a process of its own).
///
/// Returns "" on success, else why it could not be done (not root, no
/// namespaces here), for GTEST_SKIP.
std::string enter_private_host(uint64_t shm_bytes);

}  // namespace moxel_test
