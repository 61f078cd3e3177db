#pragma once

// The chunks of a writer packed (their CRC, their compression, their
// records and message indexes as they go into the file) on threads of
// their own, and handed back in the order they were sealed.

#include "Compression.h"
#include "McapRecords.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace moxel::record::detail {

/// A chunk on its way to the file.
struct SealedChunk
{
    // What the writer gathered: the messages, and the size their records take.
    std::vector<Message> messages;
    uint64_t records_size = 0;
    uint64_t message_start_time = 0;
    uint64_t message_end_time = 0;
    std::map<uint16_t, std::vector<MessageIndexEntry>> message_indexes;

    // What packing made of it.
    /// The messages' records, as the chunk holds them uncompressed.
    Bytes records;
    /// The Chunk record and its Message Index records, as they go into the file.
    Bytes out;
    /// Its entry of the chunk index, with offsets from the start of `out`.
    ChunkIndexRecord index;
    /// Why it could not be packed, as the end of a sentence ("zstd cannot
    /// compress a chunk: ..."); "" when it was.
    std::string failure;

    /// Empties it for the next chunk; its buffers keep their capacity.
    void clear();
};

/// What takes the payload buffers of a chunk's messages once their bytes
/// are in its records, to fill again; called on the packing threads.
using SpentPayloads = std::function<void(std::vector<std::vector<uint8_t>>&)>;

/// Packs chunks: its contexts and buffer serve chunk after chunk. One
/// thread packs with it.
class ChunkPacking
{
public:
    /// Fills `chunk.records` from its messages (whose payloads go to
    /// `spent`, when given, else are let go), then `chunk.out` and
    /// `chunk.index` from them, compressed with `compression`; a failure
    /// goes into `chunk.failure`. Packed again (with another compression),
    /// it takes the records it has.
    void pack(SealedChunk& chunk, Compression compression, const SpentPayloads& spent = {});

private:
    ChunkCompressor& compressor(Compression compression);

    std::map<Compression, std::unique_ptr<ChunkCompressor>> compressors_;
    Bytes frame_;
};

/// Packs sealed chunks on `threads` threads of its own (none: in submit(),
/// on the caller's thread) and hands them back in the order they came.
/// Not thread-safe: one thread submits and takes.
class ChunkPacker
{
public:
    /// The payloads of each chunk packed go to `spent`, when given.
    ChunkPacker(Compression compression, unsigned threads, SpentPayloads spent = {});
    /// Ends its threads once each has packed the chunk it holds; what is
    /// not taken is dropped.
    ~ChunkPacker();

    ChunkPacker(const ChunkPacker&) = delete;
    ChunkPacker& operator=(const ChunkPacker&) = delete;

    void submit(std::unique_ptr<SealedChunk> chunk);
    /// The oldest chunk submitted and not taken, once packed: nullptr when
    /// there is none, or when it is still being packed and not `wait`.
    std::unique_ptr<SealedChunk> take_oldest(bool wait);
    /// Chunks submitted and not taken.
    std::size_t pending() const;

private:
    struct Job
    {
        std::unique_ptr<SealedChunk> chunk;
        bool claimed = false;
        bool packed = false;
    };
    void run();

    Compression compression_;
    const SpentPayloads spent_;
    /// For packing on the caller's thread, without threads.
    std::unique_ptr<ChunkPacking> inline_packing_;
    mutable std::mutex mutex_;  // guards what follows
    std::condition_variable submitted_;
    std::condition_variable packed_;
    std::deque<std::unique_ptr<Job>> jobs_;
    bool ending_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace moxel::record::detail
