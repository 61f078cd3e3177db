#pragma once

// The recorder's files as a stand-in keeps them: each sink records what it
// was given, no file is written.

#include "RecordFiles.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace moxel_test {

class MemoryFiles final : public moxel::record::RecordFiles
{
public:
    /// What one sink was given.
    struct File
    {
        std::string path;
        std::vector<moxel::record::Schema> schemas;
        std::vector<moxel::record::Channel> channels;
        std::vector<std::pair<std::string, std::map<std::string, std::string>>> metadata;
        std::vector<moxel::record::Message> messages;
        int chunks_closed = 0;
        bool finished = false;
    };

    std::unique_ptr<moxel::record::RecordSink> create(const std::string& path) override;

    /// Each file made so far, in order.
    std::vector<File> files() const;

    /// create() refuses `path` (McapError), as a file that exists is refused.
    void refuse(const std::string& path);
    /// Writes after the first `count` messages (of all files) throw
    /// McapError, as a full disk does.
    void fail_writes_after(std::size_t count);

private:
    class Sink;

    mutable std::mutex mutex_;  // guards what follows: sinks write on the recorder's thread
    std::vector<File> files_;
    std::vector<std::string> refused_;
    std::size_t writes_left_ = SIZE_MAX;
};

}  // namespace moxel_test
