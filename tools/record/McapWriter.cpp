#include "ChunkPacker.h"
#include "Compression.h"
#include "Crc32.h"
#include "McapFile.h"
#include "McapRecords.h"
#include "OutputFile.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace moxel::record {

using namespace detail;

struct McapWriter::Impl
{
    std::string path;
    WriterOptions options;
    std::unique_ptr<OutputFile> file;
    uint64_t offset = 0;
    Crc32 data_crc;
    /// Why a write failed: every write after it fails alike.
    std::string failure;
    bool finished = false;

    std::vector<Schema> schemas;
    std::vector<Channel> channels;
    std::vector<ChunkIndexRecord> chunk_indexes;
    struct MetadataIndex
    {
        uint64_t offset;
        uint64_t length;
        std::string name;
    };
    std::vector<MetadataIndex> metadata_indexes;
    StatisticsRecord statistics;

    // The open chunk; the chunks written, kept to be filled again.
    std::unique_ptr<SealedChunk> open_chunk;
    std::vector<std::unique_ptr<SealedChunk>> spare_chunks;
    /// The records of the chunks sealed and not yet written.
    uint64_t bytes_packing = 0;
    /// Given the payload buffers of the packed chunks (give_back_payloads).
    std::function<void(std::vector<std::vector<uint8_t>>&)> spent_payloads;
    /// Sealed chunks not yet written at most, before write() waits.
    std::size_t most_packing = 1;
    /// What the chunks written so far decompress to, which a reader holds
    /// against decompression_budget() of the file's size.
    uint64_t chunks_uncompressed = 0;
    /// For the chunk that zstd packs too well, packed again on this thread.
    std::unique_ptr<ChunkPacking> repacking;
    // Last, so that its threads end before what they fill goes.
    std::unique_ptr<ChunkPacker> packer;

    void check_writable() const;
    /// Writes one record outside chunks, as `append` encodes it.
    template <typename Record>
    void write_record(void (*append)(Bytes&, const Record&), const Record& record)
    {
        Bytes bytes;
        append(bytes, record);
        write_out(bytes);
    }
    /// Writes `bytes` at the end of the file, whole or not at all.
    void write_out(const Bytes& bytes);
    std::size_t open_chunk_size() const { return open_chunk ? open_chunk->records_size : 0; }
    /// Adds `message` (moved from) to the open chunk.
    void add_to_chunk(Message&& message);
    void write(Message&& message);
    /// Hands the open chunk, if it holds anything, to the packer, and
    /// writes what is packed; waits while too many are being packed.
    void seal_chunk();
    /// Writes the packed chunks in order: those packed so far, or (`all`)
    /// every one, waiting for each.
    void write_packed(bool all);
    /// Writes the oldest packed chunk (waiting for it when `wait`); false when there was none.
    bool write_oldest(bool wait);
    void write_chunk(SealedChunk& chunk);
    /// Packs `chunk` again with a codec that cannot pack past the bound
    /// a reader sets, when it would otherwise take the file past it.
    void keep_within_readers_bound(SealedChunk& chunk);
    Bytes summary_and_footer();
};

void McapWriter::Impl::check_writable() const
{
    if (!failure.empty())
    {
        throw McapError("cannot write " + path + ": an earlier write failed (" + failure + ")");
    }
    if (finished)
    {
        throw McapError("cannot write " + path + ": the file is finished");
    }
}

void McapWriter::Impl::write_out(const Bytes& bytes)
{
    check_writable();
    const int fd = file->fd();
    std::size_t done = 0;
    while (done < bytes.size())
    {
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR)
        {
            continue;
        }
        if (written <= 0)
        {
            failure = written < 0 ? std::strerror(errno) : "the file takes no more bytes";
            if (done > 0)
            {
                // What went out of a record that did not fit is taken back,
                // so that the file ends with its last whole record.
                (void)!::ftruncate(fd, off_t(offset));
                ::lseek(fd, off_t(offset), SEEK_SET);
            }
            throw McapError("cannot write " + path + " at byte " + std::to_string(offset + done) + ": " + failure);
        }
        done += std::size_t(written);
    }
    data_crc.update(bytes.data(), bytes.size());
    offset += bytes.size();
}

void McapWriter::Impl::add_to_chunk(Message&& message)
{
    if (!open_chunk)
    {
        if (spare_chunks.empty())
        {
            open_chunk = std::make_unique<SealedChunk>();
        }
        else
        {
            open_chunk = std::move(spare_chunks.back());
            spare_chunks.pop_back();
        }
    }
    SealedChunk& chunk = *open_chunk;
    const uint64_t time = message.log_time;
    if (chunk.messages.empty())
    {
        chunk.message_start_time = time;
        chunk.message_end_time = time;
    }
    chunk.message_indexes[message.channel_id].emplace_back(time, chunk.records_size);
    chunk.records_size += message_record_overhead + message.data.size();
    const uint16_t channel_id = message.channel_id;
    chunk.messages.push_back(std::move(message));
    chunk.message_start_time = std::min(chunk.message_start_time, time);
    chunk.message_end_time = std::max(chunk.message_end_time, time);

    if (statistics.message_count == 0)
    {
        statistics.message_start_time = time;
        statistics.message_end_time = time;
    }
    ++statistics.message_count;
    ++statistics.channel_message_counts[channel_id];
    statistics.message_start_time = std::min(statistics.message_start_time, time);
    statistics.message_end_time = std::max(statistics.message_end_time, time);
}

void McapWriter::Impl::seal_chunk()
{
    if (open_chunk_size() == 0)
    {
        return;
    }
    check_writable();
    bytes_packing += open_chunk->records_size;
    packer->submit(std::move(open_chunk));
    write_packed(false);
    while (packer->pending() > most_packing && write_oldest(true))
    {
    }
}

void McapWriter::Impl::write_packed(bool all)
{
    while (write_oldest(all))
    {
    }
}

bool McapWriter::Impl::write_oldest(bool wait)
{
    std::unique_ptr<SealedChunk> chunk = packer->take_oldest(wait);
    if (!chunk)
    {
        return false;
    }
    write_chunk(*chunk);
    // A chunk that held a large message gives its memory back.
    const std::size_t largest_spare = std::max<std::size_t>(4 * options.chunk_size, std::size_t(16) << 20);
    if (chunk->records.capacity() <= largest_spare)
    {
        chunk->clear();
        spare_chunks.push_back(std::move(chunk));
    }
    return true;
}

void McapWriter::Impl::write_chunk(SealedChunk& chunk)
{
    bytes_packing -= chunk.records_size;
    check_writable();
    if (!chunk.failure.empty())
    {
        // Its messages are counted in the statistics: the file ends here.
        failure = chunk.failure;
        throw McapError("cannot write " + path + " at byte " + std::to_string(offset) + ": " + failure);
    }
    keep_within_readers_bound(chunk);
    ChunkIndexRecord index = chunk.index;
    index.chunk_start_offset = offset;
    for (auto& [channel_id, index_offset] : index.message_index_offsets)
    {
        index_offset += offset;
    }
    write_out(chunk.out);
    chunks_uncompressed += index.uncompressed_size;
    chunk_indexes.push_back(std::move(index));
    ++statistics.chunk_count;
}

// zstd packs a run of zeros 32768 times: a recording of blank 4 MiB
// payloads would pass the bound within a few hundred of them. LZ4 packs at
// most some 255 times, under the 2048 times the bound grows with each byte
// of the file, and stored records once.
void McapWriter::Impl::keep_within_readers_bound(SealedChunk& chunk)
{
    const auto fits = [&] {
        return chunks_uncompressed + chunk.index.uncompressed_size <= decompression_budget(offset + chunk.out.size());
    };
    for (const Compression instead : {Compression::lz4, Compression::none})
    {
        if (fits())
        {
            return;
        }
        if (!repacking)
        {
            repacking = std::make_unique<ChunkPacking>();
        }
        repacking->pack(chunk, instead);
        if (!chunk.failure.empty())
        {
            failure = chunk.failure;
            throw McapError("cannot write " + path + " at byte " + std::to_string(offset) + ": " + failure);
        }
    }
}

Bytes McapWriter::Impl::summary_and_footer()
{
    Bytes out;
    append_data_end(out, data_crc.value());
    const uint64_t summary_start = offset + out.size();

    struct Group
    {
        uint8_t record_opcode;
        uint64_t start;
        uint64_t length;
    };
    std::vector<Group> groups;
    const auto group = [&](uint8_t record_opcode, const auto& append_records) {
        const std::size_t start = out.size();
        append_records();
        if (out.size() > start)
        {
            groups.push_back({record_opcode, offset + start, out.size() - start});
        }
    };
    group(opcode::schema, [&] {
        for (const Schema& schema : schemas)
        {
            append_schema(out, schema);
        }
    });
    group(opcode::channel, [&] {
        for (const Channel& channel : channels)
        {
            append_channel(out, channel);
        }
    });
    group(opcode::statistics, [&] { append_statistics(out, statistics); });
    group(opcode::chunk_index, [&] {
        for (const ChunkIndexRecord& index : chunk_indexes)
        {
            append_chunk_index(out, index);
        }
    });
    group(opcode::metadata_index, [&] {
        for (const MetadataIndex& index : metadata_indexes)
        {
            append_metadata_index(out, index.offset, index.length, index.name);
        }
    });

    const uint64_t summary_offset_start = offset + out.size();
    for (const Group& each : groups)
    {
        append_summary_offset(out, each.record_opcode, each.start, each.length);
    }
    const std::size_t summary_begins = std::size_t(summary_start - offset);
    Crc32 summary_crc;
    summary_crc.update(out.data() + summary_begins, out.size() - summary_begins);
    append_footer(out, summary_start, summary_offset_start, summary_crc);
    out.insert(out.end(), std::begin(mcap_magic), std::end(mcap_magic));
    return out;
}

McapWriter::McapWriter(const std::string& path, WriterOptions options) : impl_(std::make_unique<Impl>())
{
    impl_->path = path;
    impl_->options = std::move(options);
    impl_->file = std::make_unique<OutputFile>(path, impl_->options.overwrite);
    Impl& impl = *impl_;
    impl_->packer = std::make_unique<ChunkPacker>(
        impl_->options.compression, impl_->options.packing_threads,
        [&impl](std::vector<std::vector<uint8_t>>& payloads) {
            if (impl.spent_payloads)
            {
                impl.spent_payloads(payloads);
            }
        });
    // Two chunks a thread: one being packed, one packed and waiting its turn.
    impl_->most_packing = std::max<std::size_t>(1, 2 * std::size_t(impl_->options.packing_threads));
    Bytes start(std::begin(mcap_magic), std::end(mcap_magic));
    append_header(start, HeaderRecord{impl_->options.profile, impl_->options.library});
    // The name never shows a file without its header. A failure leaves
    // nothing behind: the hidden file goes with `file`.
    impl_->write_out(start);
    impl_->file->put_in_place();
}

McapWriter::~McapWriter()
{
    try
    {
        finish();
    }
    catch (const std::exception&)
    {
        // finish() is the place to see them.
    }
}

uint16_t McapWriter::add_schema(const std::string& name, const std::string& encoding, const std::string& data)
{
    impl_->check_writable();
    if (impl_->schemas.size() >= std::numeric_limits<uint16_t>::max())
    {
        throw McapError("cannot add the schema " + name + " to " + impl_->path + ": it holds 65535 schemas already");
    }
    const Schema schema{uint16_t(impl_->schemas.size() + 1), name, encoding, data};
    impl_->write_record(append_schema, schema);
    impl_->schemas.push_back(schema);
    impl_->statistics.schema_count = uint16_t(impl_->schemas.size());
    return schema.id;
}

uint16_t McapWriter::add_channel(uint16_t schema_id, const std::string& topic, const std::string& message_encoding,
                                 const std::map<std::string, std::string>& metadata)
{
    impl_->check_writable();
    if (schema_id > impl_->schemas.size())
    {
        throw McapError("cannot add the channel " + topic + " to " + impl_->path + ": schema " +
                        std::to_string(schema_id) + " was never added");
    }
    if (impl_->channels.size() > std::numeric_limits<uint16_t>::max())
    {
        throw McapError("cannot add the channel " + topic + " to " + impl_->path + ": it holds 65536 channels already");
    }
    const Channel channel{uint16_t(impl_->channels.size()), schema_id, topic, message_encoding, metadata};
    impl_->write_record(append_channel, channel);
    impl_->channels.push_back(channel);
    impl_->statistics.channel_count = uint32_t(impl_->channels.size());
    return channel.id;
}

void McapWriter::add_metadata(const std::string& name, const std::map<std::string, std::string>& metadata)
{
    impl_->check_writable();
    const uint64_t offset = impl_->offset;
    impl_->write_record(append_metadata, MetadataRecord{name, metadata});
    impl_->metadata_indexes.push_back({offset, impl_->offset - offset, name});
    ++impl_->statistics.metadata_count;
}

void McapWriter::write(const Message& message)
{
    Message copy = message;
    impl_->write(std::move(copy));
}

void McapWriter::write_taking(Message& message)
{
    impl_->write(std::move(message));
}

void McapWriter::give_back_payloads(std::function<void(std::vector<std::vector<uint8_t>>&)> spent)
{
    impl_->spent_payloads = std::move(spent);
}

void McapWriter::Impl::write(Message&& message)
{
    check_writable();
    if (message.channel_id >= channels.size())
    {
        throw McapError("cannot write a message on channel " + std::to_string(message.channel_id) + " to " + path +
                        ": no such channel was added");
    }
    const uint64_t record_size = message_record_overhead + message.data.size();
    if (record_size > largest_chunk_records)
    {
        throw McapError("cannot write a message of " + std::to_string(message.data.size()) + " bytes to " + path +
                        ": a chunk holds at most " + std::to_string(largest_chunk_records) + " bytes");
    }
    if (open_chunk_size() + record_size > largest_chunk_records)
    {
        seal_chunk();
    }
    add_to_chunk(std::move(message));
    if (open_chunk_size() >= options.chunk_size)
    {
        seal_chunk();
    }
}

void McapWriter::close_chunk()
{
    impl_->check_writable();
    impl_->seal_chunk();
    impl_->write_packed(true);
}

void McapWriter::finish()
{
    if (impl_->finished)
    {
        return;
    }
    impl_->seal_chunk();
    impl_->write_packed(true);
    impl_->write_out(impl_->summary_and_footer());
    impl_->finished = true;
    impl_->file->close();
}

uint64_t McapWriter::bytes_written() const
{
    return impl_->offset;
}

uint64_t McapWriter::bytes_due() const
{
    return impl_->offset + impl_->bytes_packing;
}

uint64_t McapWriter::message_count() const
{
    return impl_->statistics.message_count;
}

FileLock McapWriter::lock() const
{
    if (impl_->finished)
    {
        throw McapError("cannot keep the lock of " + impl_->path + ": the file is finished and closed");
    }
    return impl_->file->lock();
}

}  // namespace moxel::record
