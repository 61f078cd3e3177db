#pragma once

// The compressions of a chunk's records: zstd frames and LZ4 frames.

#include "McapFile.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <optional>
#include <string>
#include <vector>

namespace moxel::record::detail {

/// The compression a chunk record names ("", "zstd", "lz4"); nullopt for any other.
std::optional<Compression> compression_of_record(const std::string& name);

/// Compresses chunk after chunk with one context: a context per chunk
/// (zstd's is hundreds of KiB, with its tables to set up) costs more than
/// the compression of a megabyte of records, and a writer closes a chunk a
/// thousand times a second in a fast flow.
class ChunkCompressor
{
public:
    explicit ChunkCompressor(Compression compression);
    ~ChunkCompressor();
    ChunkCompressor(const ChunkCompressor&) = delete;
    ChunkCompressor& operator=(const ChunkCompressor&) = delete;

    /// `length` bytes compressed as one frame into `out` (which keeps its
    /// capacity from call to call); with none, `bytes` themselves.
    std::pair<const uint8_t*, std::size_t> compress(const uint8_t* bytes, std::size_t length,
                                                    std::vector<uint8_t>& out);

private:
    struct Contexts;
    Compression compression_;
    std::unique_ptr<Contexts> contexts_;
};

/// The most that `compressed_size` bytes can decompress to with `compression`
/// (zstd's run-length blocks, LZ4's match lengths): what a chunk's claimed
/// size is held against before anything is allocated for it.
uint64_t largest_expansion(Compression compression, uint64_t compressed_size);

/// Decompresses a chunk's records into `out`, which then holds exactly
/// `expected_size` bytes. Returns "" or why not, as the end of a sentence
/// about the records ("they are not zstd frames (...)"): bytes that are not
/// such frames, or that hold more or fewer bytes than expected.
std::string decompress(Compression compression, const uint8_t* bytes, std::size_t length, uint64_t expected_size,
                       std::vector<uint8_t>& out);

}  // namespace moxel::record::detail
