#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace moxel::detail {

/// Keeps a new participant off the shared-memory ports of killed members
/// that a live process still writes to, for as long as it lives (held
/// around the participant's creation).
///
/// A killed member's receive port stays in /dev/shm with its lock free, and
/// Fast DDS 2.9.1 resets such a port when a new participant's port lands on
/// it: it removes the file and makes a new one. Every process that had sent
/// to the killed member keeps the old file open and maps it by number for
/// good, and it learns that the port is gone only if the member died while
/// its receive thread waited on it; killed while that thread handled a
/// message, the member looks alive to them. Their messages to the new
/// participant then go into the old file, which nobody reads: it matches,
/// and gets nothing from them over shared memory. Holding such a port's
/// lock makes Fast DDS take it for a live member's and open the next port
/// number instead. A port no live process maps is left to be reset.
class KilledMembersPorts
{
public:
    explicit KilledMembersPorts(const std::string& directory = "/dev/shm");
    ~KilledMembersPorts();

    KilledMembersPorts(const KilledMembersPorts&) = delete;
    KilledMembersPorts& operator=(const KilledMembersPorts&) = delete;

    /// The ports held, in the order found.
    const std::vector<uint32_t>& held() const { return ports_; }

private:
    std::vector<uint32_t> ports_;
    std::vector<int> lock_fds_;
};

}  // namespace moxel::detail
