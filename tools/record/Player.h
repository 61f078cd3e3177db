#pragma once

// The player of `moxel play`: a recording's messages on the bus again.

#include "RecordedFile.h"

#include "BusClient.h"
#include "StopRequest.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace moxel::record {

struct PlaySettings
{
    std::string file;
    /// Speed against the recording (2: twice as fast).
    double rate = 1;
    /// Start again at the end, until stopped.
    bool loop = false;
    /// Only these topics (all when empty).
    std::set<std::string> topics;
    /// Seconds of the recording skipped first, and played (0: to the end).
    double start_s = 0;
    double duration_s = 0;
    /// Subscriptions waited for on each topic before its first message (0: none).
    uint64_t wait_subscribers = 0;
};

/// What a play did.
struct PlaySummary
{
    uint64_t sent = 0;
    std::size_t topics = 0;
    double seconds = 0;
    /// "timing error p50 0.018 ms, p99 0.100 ms, max 0.562 ms".
    std::string timing;
    uint64_t malformed = 0;  ///< left out: not messages of the wire type
    uint64_t too_large = 0;  ///< left out: payloads beyond Moxel::max_payload_size
    /// Every subscription acknowledged what was sent, within the bound.
    bool acknowledged = true;

    /// What `moxel play` prints at its end.
    std::string line() const;
};

/// Publishes the messages of a recording again, with their fields and their
/// recorded spacing: each pass over the file keeps the spacing from its
/// first message, which goes out once its topic's publisher exists (and
/// has the subscriptions asked for). Messages that are not of the wire type,
/// or too large to publish, are counted and left out.
///
/// Threads: play() runs on the caller's thread, which publishes and waits
/// (the last stretch before each message spun, not slept). Not thread-safe.
class Player
{
public:
    /// `bus`, `stop` and `tell` (lines for people on the way: a wait for
    /// subscriptions, a pass over an incomplete file) must outlive it.
    Player(base::BusClient& bus, PlaySettings settings, base::StopRequest& stop,
           std::function<void(const std::string&)> tell);

    /// Plays the first `length` bytes of the file (what a read of it found
    /// before, so that a file that grows meanwhile plays as it was read),
    /// once or, with `loop`, until stopped; then waits a bounded time for
    /// the subscriptions' acknowledgments. Throws McapError for a file that
    /// does not read as a recording; what the bus client throws (a publish
    /// without room in time) passes through.
    PlaySummary play(uint64_t length);

private:
    using Clock = std::chrono::steady_clock;

    RecordingContents pass(uint64_t length);
    void play_message(const RecordedMessage& recorded);
    void publish(const base::Message& message);
    void wait_until(Clock::time_point due);
    void wait_for_subscribers(const std::string& topic);

    base::BusClient& bus_;
    const PlaySettings settings_;
    base::StopRequest& stop_;
    const std::function<void(const std::string&)> tell_;

    std::optional<uint64_t> first_log_time_;
    bool paced_ = false;  // the pass's first message is out
    Clock::time_point pass_start_;
    uint64_t pass_base_ = 0;
    std::set<std::string> published_topics_;
    uint64_t sent_ = 0;
    uint64_t malformed_ = 0;
    uint64_t too_large_ = 0;
    std::vector<double> timing_errors_us_;
};

}  // namespace moxel::record
