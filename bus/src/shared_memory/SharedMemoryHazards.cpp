#include "shared_memory/SharedMemoryHazards.h"

#include "shared_memory/SharedMemoryFolder.h"
#include "shared_memory/SharedMemoryNames.h"

#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace moxel::detail {
namespace {

using Kind = SharedMemoryName::Kind;

// A port that another participant creates right now is empty for a few
// microseconds; one that stays empty this long was left by a dead creator.
constexpr auto creation_grace = std::chrono::milliseconds(100);
constexpr auto creation_poll = std::chrono::milliseconds(5);

// glibc's process-shared semaphore on 64-bit hosts: a 64-bit word (value in
// the low half, waiters in the high half), then the futex flag word. A flag
// word other than these makes every futex call fail, and glibc then aborts.
bool holds_a_semaphore(const SharedMemoryFolder& folder, const std::string& name)
{
    const int fd = folder.open_regular(name);
    if (fd < 0)
    {
        return false;
    }
    unsigned char bytes[33] = {};
    const ssize_t size = pread(fd, bytes, sizeof bytes, 0);
    close(fd);
    if (size != 32)
    {
        return false;
    }
    uint64_t data = 0;
    int32_t futex_flags = 0;
    std::memcpy(&data, bytes, sizeof data);
    std::memcpy(&futex_flags, bytes + 8, sizeof futex_flags);
    const uint32_t value = static_cast<uint32_t>(data);
    const uint32_t waiters = static_cast<uint32_t>(data >> 32);
    constexpr int32_t futex_private_flag = 128;
    return (futex_flags == 0 || futex_flags == futex_private_flag) && value <= 1 && waiters < (1u << 16);
}

bool opens_for_reading_and_writing(const SharedMemoryFolder& folder, const std::string& name)
{
    const int fd = folder.open_regular(name, O_RDWR);
    if (fd < 0)
    {
        return false;
    }
    close(fd);
    return true;
}

std::string describe(const SharedMemoryFolder& folder, const std::string& name, const std::string& fault)
{
    return folder.path_of(name) + " " + fault;
}

}  // namespace

std::optional<std::string> find_shared_memory_hazard(const std::string& directory, PortRange ports)
{
    const SharedMemoryFolder folder(directory);
    std::optional<std::string> hazard;
    std::vector<std::string> empty_ports;
    folder.for_each_name([&](const std::string& name) {
        const SharedMemoryName parsed = classify_shared_memory_name(name);
        const bool port_file = parsed.kind == Kind::port || parsed.kind == Kind::port_lock ||
                               parsed.kind == Kind::port_mutex;
        if (hazard || !port_file || !ports.contains(parsed.port))
        {
            return;
        }
        const auto facts = folder.facts_of(name);
        if (!facts)
        {
            return;
        }
        if (!facts->is_regular())
        {
            hazard = describe(folder, name, std::string("is ") + facts->kind_name() + ", not a regular file");
        }
        else if (!opens_for_reading_and_writing(folder, name))
        {
            hazard = describe(folder, name, "cannot be opened for reading and writing");
        }
        else if (parsed.kind == Kind::port_mutex && !holds_a_semaphore(folder, name))
        {
            hazard = describe(folder, name, "does not hold a semaphore");
        }
        else if (parsed.kind == Kind::port && facts->size == 0)
        {
            empty_ports.push_back(name);
        }
    });
    if (hazard)
    {
        return hazard;
    }

    const auto deadline = std::chrono::steady_clock::now() + creation_grace;
    while (!empty_ports.empty())
    {
        for (auto it = empty_ports.begin(); it != empty_ports.end();)
        {
            const auto facts = folder.facts_of(*it);
            it = !facts || facts->size > 0 ? empty_ports.erase(it) : std::next(it);
        }
        if (empty_ports.empty())
        {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
        {
            return describe(folder, empty_ports.front(),
                            "is an empty port file that its creator never finished (Fast DDS would wait on it forever)");
        }
        std::this_thread::sleep_for(creation_poll);
    }
    return std::nullopt;
}

}  // namespace moxel::detail
