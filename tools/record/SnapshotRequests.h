#pragma once

// How `moxel snapshot` reaches a running `moxel record --snapshot`: a file
// beside the recorder's output ("bus.mcap.snapshots") that the recorder
// holds locked while it runs, with its process id on the first line and
// the name of each snapshot it wrote on a line after.

#include <chrono>
#include <string>

namespace moxel::record {

/// The requests file of a snapshot recorder whose output is `output`.
std::string snapshot_requests_path(const std::string& output);

/// The recorder's side: made and locked when it starts, removed when it
/// goes. Not thread-safe.
class SnapshotRequests
{
public:
    /// Throws McapError naming the file when it cannot be made, or when
    /// another running recorder holds it.
    explicit SnapshotRequests(const std::string& output);
    ~SnapshotRequests();

    SnapshotRequests(const SnapshotRequests&) = delete;
    SnapshotRequests& operator=(const SnapshotRequests&) = delete;

    /// Says that the snapshot `file` is written, complete.
    void announce(const std::string& file);
    /// Says why the snapshot asked for was not written.
    void announce_failure(const std::string& reason);

private:
    std::string path_;
    int fd_ = -1;
};

/// `moxel snapshot`'s side: asks the recorder of `output` for a snapshot
/// (SIGUSR1) and waits up to `timeout` until it has written it; returns the
/// snapshot's file. Throws McapError, one sentence, when no recorder keeps
/// snapshots of `output`, when it could not write the snapshot (why) or
/// wrote none in time.
std::string request_snapshot(const std::string& output, std::chrono::milliseconds timeout);

}  // namespace moxel::record
