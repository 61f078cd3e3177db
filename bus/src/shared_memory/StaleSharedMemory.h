#pragma once

#include "common/LogSink.h"

#include <string>
#include <thread>
#include <vector>

namespace moxel::detail {

/// Removes what killed Fast DDS processes left in /dev/shm and what would stop
/// or burden a new participant:
/// - segments ("fastrtps_<16 hex digits>") whose lock file no live process
///   holds: a process killed with SIGKILL never unlinks its segment;
/// - port files ("fastrtps_port<N>") of size 0: a process killed while it
///   created the port leaves the file empty, and Fast DDS 2.9.1 then retries
///   forever to open that port when a participant is created.
/// Only regular files of this process's user that are older than a few
/// seconds are touched (their creator may still be at work); links are never
/// followed, and nothing here blocks or throws on an entry of any kind.
/// Returns one line per removed file, for the log.
std::vector<std::string> remove_stale_shared_memory(const std::string& directory = "/dev/shm");

/// The port files alone: what must go before a participant is created.
std::vector<std::string> remove_stale_ports(const std::string& directory = "/dev/shm");

/// The segments alone: they only take room, and removing a large one takes
/// milliseconds, so this may run beside the participant's start.
std::vector<std::string> remove_stale_segments(const std::string& directory = "/dev/shm");

/// Runs remove_stale_segments on a thread of its own and logs each removal to
/// `log`, which must outlive this object; the destructor waits for the thread.
class StaleSegmentCleanup
{
public:
    explicit StaleSegmentCleanup(const LogSink& log);
    ~StaleSegmentCleanup();

    StaleSegmentCleanup(const StaleSegmentCleanup&) = delete;
    StaleSegmentCleanup& operator=(const StaleSegmentCleanup&) = delete;

private:
    std::thread thread_;
};

/// One log line per removed file.
void log_removed_files(const LogSink& log, const std::vector<std::string>& files);

}  // namespace moxel::detail
