#include "MemoryFiles.h"

namespace moxel_test {

using moxel::record::McapError;

// Bytes written are the messages' bytes: a file is full after its first
// messages of `max_file_bytes` in all.
class MemoryFiles::Sink final : public moxel::record::RecordSink
{
public:
    Sink(MemoryFiles& files, std::size_t index) : files_(files), index_(index) {}

    uint16_t add_schema(const std::string& name, const std::string& encoding, const std::string& data) override
    {
        std::lock_guard<std::mutex> lock(files_.mutex_);
        auto& schemas = file().schemas;
        schemas.push_back({static_cast<uint16_t>(schemas.size() + 1), name, encoding, data});
        return schemas.back().id;
    }

    uint16_t add_channel(uint16_t schema_id, const std::string& topic, const std::string& message_encoding,
                         const std::map<std::string, std::string>& metadata) override
    {
        std::lock_guard<std::mutex> lock(files_.mutex_);
        auto& channels = file().channels;
        channels.push_back({static_cast<uint16_t>(channels.size()), schema_id, topic, message_encoding, metadata});
        return channels.back().id;
    }

    void add_metadata(const std::string& name, const std::map<std::string, std::string>& metadata) override
    {
        std::lock_guard<std::mutex> lock(files_.mutex_);
        file().metadata.emplace_back(name, metadata);
    }

    void write(const moxel::record::Message& message) override
    {
        std::lock_guard<std::mutex> lock(files_.mutex_);
        if (files_.writes_left_ == 0)
        {
            throw McapError("cannot write \"" + file().path + "\": No space left on device");
        }
        --files_.writes_left_;
        file().messages.push_back(message);
        bytes_ += message.data.size();
    }

    void close_chunk() override
    {
        std::lock_guard<std::mutex> lock(files_.mutex_);
        ++file().chunks_closed;
    }

    void finish() override
    {
        std::lock_guard<std::mutex> lock(files_.mutex_);
        file().finished = true;
    }

    uint64_t bytes_written() const override
    {
        std::lock_guard<std::mutex> lock(files_.mutex_);
        return bytes_;
    }

private:
    File& file() { return files_.files_[index_]; }

    MemoryFiles& files_;
    const std::size_t index_;
    uint64_t bytes_ = 0;
};

std::unique_ptr<moxel::record::RecordSink> MemoryFiles::create(const std::string& path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& refused : refused_)
    {
        if (refused == path)
        {
            throw McapError("cannot create \"" + path + "\": the file exists");
        }
    }
    files_.push_back({});
    files_.back().path = path;
    return std::make_unique<Sink>(*this, files_.size() - 1);
}

std::vector<MemoryFiles::File> MemoryFiles::files() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return files_;
}

void MemoryFiles::refuse(const std::string& path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    refused_.push_back(path);
}

void MemoryFiles::fail_writes_after(std::size_t count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    writes_left_ = count;
}

}  // namespace moxel_test
