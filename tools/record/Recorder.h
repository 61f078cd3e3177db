#pragma once

// The recorder of `moxel record`: topics of the bus into MCAP files.

#include "RecordWriter.h"

#include "BusClient.h"
#include "StopRequest.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace moxel::record {

struct RecorderSettings
{
    FileSettings files;
    std::vector<std::string> topics;
    /// Every topic of the wire type, also those that appear later (looked
    /// for every second).
    bool all = false;
    /// The subscriptions' content filter, kept in each channel's metadata.
    std::string filter;
    std::vector<std::string> parameters;
    /// How long to record (0: until stopped).
    std::chrono::milliseconds duration{0};
};

/// The recording's Metadata record ("moxel.recording"): its `domain`, this
/// `host`, the `moxel_version` that recorded it, when it `started` (UTC),
/// the bus client's `transport` settings, the `wire_type`, and the
/// subscriptions' `filter` when they have one.
std::map<std::string, std::string> recording_metadata(uint32_t domain, const std::string& moxel_version,
                                                      const std::string& transport, const std::string& filter);

/// What a recording tells as it goes, for people; each is optional.
struct RecorderReport
{
    /// Once a second: how much is recorded, of which topics, into which file.
    std::function<void(const std::string&)> status;
    /// When messages were dropped for want of disk speed in the last second.
    std::function<void(const std::string&)> warning;
};

/// What a recording did, at its end.
struct RecordingSummary
{
    RecordWriter::Status written;
    /// What each topic's subscription took and dropped, at the end.
    std::map<std::string, moxel::SubscriptionCounts> taken;
    double seconds = 0;

    /// What `moxel record` prints at its end: the totals, each topic's
    /// messages and its subscription's counts, the drops for want of disk
    /// speed.
    std::vector<std::string> lines() const;
    /// Why writing stopped before the end, as one line ("" when it did not).
    std::string failure_line() const;
};

/// Records topics of a bus: one wire subscription per topic, whose samples
/// go as they came off the wire into the recording's files (RecordWriter).
/// What the subscriptions still hold when it ends is recorded before it
/// ends them.
///
/// Threads: run() on the caller's thread, which waits there; the
/// subscriptions' callbacks on the bus client's delivery threads, the files
/// written on the writer's (mx-rec-write). The recorder ends the bus
/// client (BusClient::close) when it ends, so that nothing is queued for it
/// once it is gone: `bus` serves this recording only.
class Recorder
{
public:
    /// Makes the first file through `files` (McapError naming it) and
    /// subscribes to `settings.topics` (std::invalid_argument naming a
    /// filter or a topic that is not one). `bus` and `files` must outlive it.
    Recorder(base::BusClient& bus, RecordFiles& files, RecorderSettings settings);
    /// Ends the bus client, then finishes the file.
    ~Recorder();

    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    /// Records until `stop` asks, the duration has passed or writing has
    /// stopped for good (a file that cannot be written, a full file without
    /// splitting); then records what the subscriptions hold, ends the bus
    /// client and finishes the file. Once only. What the bus client throws
    /// (a topic of `all` that a secure bus does not grant) passes through,
    /// and the destructor still ends the recording.
    RecordingSummary run(base::StopRequest& stop, const RecorderReport& report);

    /// Asks for a snapshot, with FileSettings::snapshot (RecordWriter::request_snapshot). From any thread.
    void request_snapshot() { writer_.request_snapshot(); }

private:
    void subscribe(const std::string& topic);
    std::map<std::string, moxel::SubscriptionCounts> drain() const;

    base::BusClient& bus_;
    RecorderSettings settings_;
    RecordWriter writer_;
    std::set<std::string> subscribed_;
};

}  // namespace moxel::record
