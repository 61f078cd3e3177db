#pragma once

#include "RecordFiles.h"
#include "RecordQueue.h"
#include "SnapshotRing.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace moxel::record {

/// What a snapshot wrote, or why it did not.
struct SnapshotOutcome
{
    std::string file;
    uint64_t messages = 0;
    /// From its first message's log time to its last.
    double seconds = 0;
    /// Why it was not written ("" when it was).
    std::string failure;
};

/// A recording kept in memory, the last `window` of it within `max_bytes`
/// (SnapshotRing), and written into a file of its own on each request:
/// "rec-001.mcap", "rec-002.mcap", ... for "rec.mcap".
struct SnapshotSettings
{
    std::chrono::milliseconds window{0};
    uint64_t max_bytes = 0;
    /// Told of each snapshot, on the writer's thread, once its file is complete.
    std::function<void(const SnapshotOutcome&)> written;
};

/// Where a recording goes and when one of its files is full.
struct FileSettings
{
    std::string path;
    /// A file is full at this many bytes (0: never).
    uint64_t max_file_bytes = 0;
    /// A full file is followed by the next one ("rec-002.mcap", ...) instead
    /// of ending the recording.
    bool split = false;
    /// The recording's Metadata record ("moxel.recording").
    std::map<std::string, std::string> metadata;
    /// Kept in memory and written as snapshots instead of into `path`.
    std::optional<SnapshotSettings> snapshot;
};

/// What was recorded of one topic.
struct TopicTally
{
    uint64_t messages = 0;
    uint64_t bytes = 0;
};

/// The recorder's writer: writes what the subscriptions queue into the
/// files of a recording, on a thread of its own (mx-rec-write). One channel
/// per topic on the wire type's schema, each message its sample's bytes, a
/// chunk closed at least every second so that a killed recorder loses at
/// most the last one. With FileSettings::snapshot it keeps them in memory
/// instead, and writes a file on each request_snapshot().
///
/// Threads: queue() is pushed to from any thread (the subscriptions'
/// delivery threads); channel_of() and status() may be called from any
/// thread; start() and finish() from the thread that owns the writer.
class RecordWriter
{
public:
    /// Makes the first file through `files`, which must outlive the writer;
    /// throws McapError naming it.
    RecordWriter(RecordFiles& files, FileSettings settings);
    /// Calls finish().
    ~RecordWriter();

    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;

    /// The channel of `topic` (created on the first call).
    uint16_t channel_of(const std::string& topic, const std::map<std::string, std::string>& metadata);

    RecordQueue& queue() { return queue_; }

    /// Writes what is queued, on the writer's thread, until finish().
    void start();
    /// Writes what is still queued, then the file's summary and footer.
    void finish();

    /// Asks for a snapshot of what is kept in memory (with
    /// FileSettings::snapshot), which the writer's thread writes within
    /// its next round (100 ms). From any thread; requests that come before
    /// it is written make one snapshot.
    void request_snapshot();

    struct Status
    {
        std::map<std::string, TopicTally> topics;
        uint64_t messages = 0;
        uint64_t file_bytes = 0;  // of the file being written
        uint64_t dropped = 0;
        /// Kept in memory for snapshots (FileSettings::snapshot), whose
        /// files `files` are.
        bool snapshots = false;
        uint64_t kept_messages = 0;
        uint64_t kept_bytes = 0;
        std::vector<std::string> files;
        /// Why writing stopped ("" while it goes on): a file that could not
        /// be written, or a full file without `split`.
        std::string failure;
        bool full = false;
    };
    Status status() const;

    /// Whether writing has stopped for good before finish() (see Status::failure).
    bool stopped() const { return stopped_; }

private:
    void run();
    void write_batch(std::vector<RecordedSample>& batch);
    void open_file(const std::string& path);
    void start_next_file();
    /// Writes what the ring keeps into the next snapshot file.
    void write_snapshot();
    SnapshotOutcome snapshot_into(const std::string& path);

    RecordFiles& files_;
    FileSettings settings_;
    RecordQueue queue_{200000, 256u << 20};

    mutable std::mutex mutex_;  // guards what follows
    std::unique_ptr<RecordSink> sink_;
    std::unique_ptr<SnapshotRing> ring_;
    uint16_t schema_ = 0;
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> channels_;  // by channel id
    std::vector<uint32_t> sequences_;                                                    // by channel id
    std::map<std::string, TopicTally> tallies_;
    uint64_t messages_ = 0;
    std::vector<std::string> file_names_;
    std::string failure_;
    bool full_ = false;

    std::atomic<bool> finishing_{false};
    std::atomic<bool> snapshot_asked_{false};
    std::atomic<bool> stopped_{false};
    std::chrono::steady_clock::time_point chunk_opened_;
    std::thread thread_;
};

}  // namespace moxel::record
