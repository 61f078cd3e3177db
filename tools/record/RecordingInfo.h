#pragma once

#include "RecordedFile.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace moxel::record {

/// What `moxel info FILE` shows of a recording: what it holds, and figures
/// over its messages.
struct RecordingInfo
{
    struct Topic
    {
        uint64_t messages = 0;
        uint64_t bytes = 0;
        std::string schema;
        std::string encoding;
    };

    RecordingContents contents;
    std::map<std::string, Topic> topics;
    uint64_t messages = 0;
    uint64_t bytes = 0;
    uint64_t start = 0;  // log times, ns
    uint64_t end = 0;
};

/// Reads the recording at `path` through; `stop` (asked as the file is read)
/// ends the read early (contents.summary.stopped). Throws McapError for a
/// file that is not a readable recording.
RecordingInfo read_recording_info(const std::string& path, const std::function<bool()>& stop);

/// As text, one fact a line (no trailing newline).
std::string info_text(const std::string& path, const RecordingInfo& info);

/// As one JSON object on one line.
std::string info_json(const std::string& path, const RecordingInfo& info);

}  // namespace moxel::record
