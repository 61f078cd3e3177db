#pragma once

#include "RecordQueue.h"

#include "McapFile.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace moxel::tool {

struct RecorderOptions
{
    std::string path;
    moxel::record::WriterOptions writer;
    /// A file is full at this many bytes (0: never).
    uint64_t max_file_bytes = 0;
    /// A full file is followed by the next one ("rec-002.mcap", ...) instead
    /// of ending the recording.
    bool split = false;
    /// The recording's Metadata record ("moxel.recording").
    std::map<std::string, std::string> metadata;
};

/// What was recorded of one topic.
struct TopicTally
{
    uint64_t messages = 0;
    uint64_t bytes = 0;
};

/// Writes what the subscriptions queue to MCAP files on a thread of its own:
/// one channel per topic, each message its sample's bytes, a chunk closed at
/// least every second so that a killed recorder loses at most the last one.
/// Holds the lock of its first file until it is destroyed, so that a second
/// recorder of the same name is refused while it runs, split or not.
class Recorder
{
public:
    /// Creates the first file; throws moxel::record::McapError naming it.
    explicit Recorder(RecorderOptions options);
    ~Recorder();

    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    /// The channel of `topic` (created on the first call). Any thread.
    uint16_t channel_of(const std::string& topic, const std::map<std::string, std::string>& metadata);

    RecordQueue& queue() { return queue_; }

    /// Writes what is queued until finish().
    void start();
    /// Writes what is still queued, then the file's summary and footer.
    void finish();

    struct Status
    {
        std::map<std::string, TopicTally> topics;
        uint64_t messages = 0;
        uint64_t file_bytes = 0;  // of the file being written
        uint64_t dropped = 0;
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

    RecorderOptions options_;
    RecordQueue queue_{200000, 256u << 20};

    mutable std::mutex mutex_;  // guards what follows
    std::unique_ptr<moxel::record::McapWriter> writer_;
    moxel::record::FileLock first_file_lock_;
    uint16_t schema_ = 0;
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> channels_;  // by channel id
    std::vector<uint32_t> sequences_;                                                    // by channel id
    std::map<std::string, TopicTally> tallies_;
    uint64_t messages_ = 0;
    std::vector<std::string> files_;
    std::string failure_;
    bool full_ = false;

    std::atomic<bool> finishing_{false};
    std::atomic<bool> stopped_{false};
    std::chrono::steady_clock::time_point chunk_opened_;
    std::thread thread_;
};

}  // namespace moxel::tool
