#pragma once

#include "McapFile.h"

#include <memory>
#include <string>

namespace moxel::record {

/// Makes the files of a recording, a sink each: McapFiles makes MCAP files;
/// a test's stand-in makes sinks that keep what they were given.
class RecordFiles
{
public:
    virtual ~RecordFiles() = default;

    /// The sink of a new file at `path`. Throws McapError naming it when it
    /// cannot be made.
    virtual std::unique_ptr<RecordSink> create(const std::string& path) = 0;
};

/// MCAP files written with `options`. Holds the lock of the first file it
/// made for as long as it lives, so that a second recorder of that name is
/// refused while the recording goes on, in that file or in the next ones
/// of a split recording. Not thread-safe: one thread makes the files.
class McapFiles final : public RecordFiles
{
public:
    explicit McapFiles(WriterOptions options) : options_(std::move(options)) {}

    std::unique_ptr<RecordSink> create(const std::string& path) override;

private:
    WriterOptions options_;
    FileLock first_file_lock_;
    bool made_one_ = false;
};

}  // namespace moxel::record
