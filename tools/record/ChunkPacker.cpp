#include "ChunkPacker.h"

#include "Compression.h"

#include <pthread.h>

#include <algorithm>

namespace moxel::record::detail {

void SealedChunk::clear()
{
    messages.clear();
    records_size = 0;
    records.clear();
    message_start_time = 0;
    message_end_time = 0;
    message_indexes.clear();
    out.clear();
    index = ChunkIndexRecord{};
    failure.clear();
}

ChunkCompressor& ChunkPacking::compressor(Compression compression)
{
    std::unique_ptr<ChunkCompressor>& made = compressors_[compression];
    if (!made)
    {
        made = std::make_unique<ChunkCompressor>(compression);
    }
    return *made;
}

void ChunkPacking::pack(SealedChunk& chunk, Compression compression, const SpentPayloads& spent)
{
    try
    {
        // The records are made here, not as each message comes: their copy
        // of every payload is work of the packing threads, not of the
        // writer's caller.
        if (!chunk.messages.empty())
        {
            chunk.records.clear();
            chunk.records.reserve(chunk.records_size);
            for (const Message& message : chunk.messages)
            {
                append_message(chunk.records, message);
            }
            std::vector<std::vector<uint8_t>> payloads;
            payloads.reserve(chunk.messages.size());
            for (Message& message : chunk.messages)
            {
                payloads.push_back(std::move(message.data));
            }
            chunk.messages.clear();
            if (spent)
            {
                spent(payloads);
            }
        }
        ChunkHeader header;
        header.message_start_time = chunk.message_start_time;
        header.message_end_time = chunk.message_end_time;
        header.uncompressed_size = chunk.records.size();
        header.uncompressed_crc = crc32(chunk.records.data(), chunk.records.size());
        const auto [compressed, compressed_size] =
            compressor(compression).compress(chunk.records.data(), chunk.records.size(), frame_);
        header.compression = compression_record_name(compression);

        chunk.out.clear();
        append_chunk(chunk.out, header, compressed, compressed_size);
        ChunkIndexRecord& index = chunk.index;
        index = ChunkIndexRecord{};
        index.message_start_time = chunk.message_start_time;
        index.message_end_time = chunk.message_end_time;
        index.chunk_length = chunk.out.size();
        index.compression = header.compression;
        index.compressed_size = compressed_size;
        index.uncompressed_size = chunk.records.size();
        for (const auto& [channel_id, entries] : chunk.message_indexes)
        {
            index.message_index_offsets[channel_id] = chunk.out.size();
            append_message_index(chunk.out, channel_id, entries);
        }
        index.message_index_length = chunk.out.size() - index.chunk_length;
    }
    catch (const std::exception& error)
    {
        chunk.failure = error.what();
    }
}

ChunkPacker::ChunkPacker(Compression compression, unsigned threads, SpentPayloads spent)
    : compression_(compression), spent_(std::move(spent))
{
    if (threads == 0)
    {
        inline_packing_ = std::make_unique<ChunkPacking>();
        return;
    }
    for (unsigned index = 0; index < threads; ++index)
    {
        threads_.emplace_back([this] { run(); });
        // Named by its starter at once, as every thread of the tool is
        // (docs/library.md): this library is built without the bus client.
        pthread_setname_np(threads_.back().native_handle(), "mx-rec-pack");
    }
}

ChunkPacker::~ChunkPacker()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
    }
    submitted_.notify_all();
    for (std::thread& thread : threads_)
    {
        thread.join();
    }
}

void ChunkPacker::submit(std::unique_ptr<SealedChunk> chunk)
{
    auto job = std::make_unique<Job>();
    job->chunk = std::move(chunk);
    if (inline_packing_)
    {
        inline_packing_->pack(*job->chunk, compression_, spent_);
        job->claimed = job->packed = true;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    submitted_.notify_one();
}

std::unique_ptr<SealedChunk> ChunkPacker::take_oldest(bool wait)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (jobs_.empty())
    {
        return nullptr;
    }
    if (wait)
    {
        packed_.wait(lock, [this] { return jobs_.front()->packed; });
    }
    else if (!jobs_.front()->packed)
    {
        return nullptr;
    }
    std::unique_ptr<SealedChunk> chunk = std::move(jobs_.front()->chunk);
    jobs_.pop_front();
    return chunk;
}

std::size_t ChunkPacker::pending() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return jobs_.size();
}

void ChunkPacker::run()
{
    ChunkPacking packing;
    std::unique_lock<std::mutex> lock(mutex_);
    while (true)
    {
        const auto unclaimed = [this] {
            return std::find_if(jobs_.begin(), jobs_.end(), [](const auto& job) { return !job->claimed; });
        };
        submitted_.wait(lock, [&] { return ending_ || unclaimed() != jobs_.end(); });
        if (ending_)
        {
            return;
        }
        Job& job = **unclaimed();
        job.claimed = true;
        lock.unlock();
        packing.pack(*job.chunk, compression_, spent_);
        lock.lock();
        job.packed = true;
        packed_.notify_all();
    }
}

}  // namespace moxel::record::detail
