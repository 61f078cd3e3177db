/*
 * Clears a shared memory directory of port and segment files left by processes that ended without
 * removing them. Ports and segments are told apart by file name, and both must have gone unwritten
 * for a while. A port must also be empty, whereas a segment must have no process holding its lock
 * file. StaleSharedMemoryCleanup removes ports before its constructor returns and sweeps segments
 * on its own thread, while remove_stale_shared_memory does both in the calling thread.
 */
#include "StaleSharedMemory.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace moxel::detail {
namespace {

namespace fs = std::filesystem;

constexpr auto minimum_age = std::chrono::seconds(5);
constexpr const char* prefix = "fastrtps_";

// A file whose time cannot be read counts as not old and is kept, as does one stamped in the
// future, whose age comes out negative.
bool is_old(const fs::path& path)
{
    std::error_code error;
    const auto written = fs::last_write_time(path, error);
    return !error && fs::file_time_type::clock::now() - written > minimum_age;
}

bool is_segment_name(const std::string& name)
{
    const std::string id = name.substr(std::char_traits<char>::length(prefix));
    // "fastrtps_0123456789abcdef" passes. Its "_el" file has 19 characters after the prefix and
    // fails, so a lock file is never taken for a segment.
    return name.rfind(prefix, 0) == 0 && id.size() == 16 &&
           std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// The owner of a segment holds an exclusive flock on its "_el" file for as long as it lives.
bool has_live_owner(const fs::path& lock_file)
{
    const int fd = open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        return false;
    }
    // LOCK_NB makes the test return at once instead of waiting for a live owner to exit. Any
    // failure of flock counts as locked, which keeps the segment.
    const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);  // releases the lock taken for the test, if any
    return locked;
}

// Records only what was really deleted: a missing companion file is passed over without an entry
// or an exception.
void remove_file(const fs::path& path, std::vector<std::string>& removed)
{
    std::error_code error;
    if (fs::remove(path, error))
    {
        removed.push_back(path.string());
    }
}

}  // namespace

std::vector<std::string> remove_stale_ports(const std::string& directory)
{
    std::vector<std::string> removed;
    std::error_code error;
    const std::string port_prefix = std::string(prefix) + "port";
    for (const auto& entry : fs::directory_iterator(directory, error))
    {
        const fs::path path = entry.path();
        const std::string name = path.filename().string();
        const std::string port = name.substr(std::min(name.size(), port_prefix.size()));
        // "fastrtps_port7411" leaves "7411" and qualifies, while "fastrtps_port7411_el" leaves
        // "7411_el" and does not. Companion files therefore go only together with their port.
        if (name.rfind(port_prefix, 0) == 0 && !port.empty() &&
            std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) &&
            entry.file_size(error) == 0 && !error && is_old(path))
        {
            remove_file(path, removed);
            remove_file(path.string() + "_el", removed);
            remove_file(fs::path(directory) / ("sem." + name + "_mutex"), removed);
        }
    }
    return removed;
}

std::vector<std::string> remove_stale_segments(const std::string& directory)
{
    std::vector<std::string> removed;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(directory, error))
    {
        const fs::path path = entry.path();
        if (is_segment_name(path.filename().string()))
        {
            const fs::path lock_file = path.string() + "_el";
            // The age test protects a segment so new that its owner may not hold the lock yet.
            if (is_old(path) && !has_live_owner(lock_file))
            {
                remove_file(path, removed);
                remove_file(lock_file, removed);
            }
        }
    }
    return removed;
}

namespace {

void log_removed(const LogSink& log, const std::vector<std::string>& files)
{
    for (const auto& file : files)
    {
        log("moxel: removed " + file + ", left behind by a process that was killed");
    }
}

}  // namespace

StaleSharedMemoryCleanup::StaleSharedMemoryCleanup(const LogSink& log)
{
    log_removed(log, remove_stale_ports());
    // The thread keeps a reference to `log`, so the sink must outlive this object.
    segments_ = std::thread([&log] { log_removed(log, remove_stale_segments()); });
}

StaleSharedMemoryCleanup::~StaleSharedMemoryCleanup()
{
    // Blocks until the segment sweep has ended, because destroying a joinable std::thread would
    // terminate the process.
    segments_.join();
}

std::vector<std::string> remove_stale_shared_memory(const std::string& directory)
{
    std::vector<std::string> removed = remove_stale_ports(directory);
    for (auto& file : remove_stale_segments(directory))
    {
        removed.push_back(std::move(file));
    }
    return removed;
}

}  // namespace moxel::detail
