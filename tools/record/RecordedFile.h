#pragma once

#include "McapFile.h"
#include "Message.h"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace moxel::record {

/// One message of a recording, read back into its fields.
struct RecordedMessage
{
    base::Message message;  // its topic and fields
    uint16_t channel = 0;
    uint32_t sequence = 0;
    uint64_t log_time = 0;
    uint64_t publish_time = 0;
    std::size_t size = 0;  // the recorded bytes
    /// What is wrong with the recorded bytes as a message of the wire type ("" when nothing).
    std::string fault;
};

/// What a recording holds, besides its messages.
struct RecordingContents
{
    std::vector<Schema> schemas;
    std::map<uint16_t, Channel> channels;
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> metadata;
    ReadSummary summary;
};

/// What of a recording is read.
struct RecordingRead
{
    /// The topics whose messages are given (all when empty).
    std::set<std::string> topics;
    /// Asked as the read goes: true ends it (the summary says so). Ctrl-C
    /// ends a read of a large file this way.
    std::function<bool()> stop;
    /// Only the first bytes, as an earlier read of the file found them.
    uint64_t length = UINT64_MAX;
};

/// Reads the recording at `path` front to back, calling `on_message` (if
/// set: without it, the messages are checked as records only) for the
/// messages of the topics asked for, in file order. Throws
/// McapError for a file that is not a readable recording.
RecordingContents read_recording(const std::string& path, const RecordingRead& what,
                                 const std::function<void(const RecordedMessage&)>& on_message);

/// "incomplete: 120 messages in 3 chunks recovered (the file ends at byte ...)".
std::string incomplete_text(const ReadSummary& summary);

/// The name recordings end in.
inline constexpr const char* recording_suffix = ".mcap";

/// Whether `path` ends in `recording_suffix` (and is more than it).
bool has_recording_suffix(const std::string& path);

/// The `index`th file of a recording split at --max-size: "bus-001.mcap"
/// for "bus.mcap" (and "bus-001" for "bus").
std::string split_file_name(const std::string& path, std::size_t index);

/// Whether a command's argument names a recording rather than a topic.
bool names_a_recording(const std::string& argument);

}  // namespace moxel::record
