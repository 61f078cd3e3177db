#pragma once

// The bytes a reader walks through: a file read a window at a time (a
// recording may be far larger than memory), or bytes already in memory.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace moxel::record::detail {

class ByteSource
{
public:
    virtual ~ByteSource() = default;
    virtual uint64_t size() const = 0;
    /// The `length` bytes at `offset`, which lie within size(); valid until the next call.
    virtual const uint8_t* view(uint64_t offset, std::size_t length) = 0;
};

class MemorySource : public ByteSource
{
public:
    MemorySource(const uint8_t* bytes, std::size_t length) : bytes_(bytes), length_(length) {}
    uint64_t size() const override { return length_; }
    const uint8_t* view(uint64_t offset, std::size_t) override { return bytes_ + offset; }

private:
    const uint8_t* bytes_;
    std::size_t length_;
};

/// Reads an open file with pread, a megabyte or a whole record at a time,
/// up to `length` bytes (or its end). Throws McapError naming `path` when
/// the file cannot be read.
class FileSource : public ByteSource
{
public:
    FileSource(int fd, std::string path, uint64_t length);
    uint64_t size() const override { return size_; }
    const uint8_t* view(uint64_t offset, std::size_t length) override;

private:
    int fd_;
    std::string path_;
    uint64_t size_ = 0;
    std::vector<uint8_t> window_;
    uint64_t window_start_ = 0;
};

}  // namespace moxel::record::detail
