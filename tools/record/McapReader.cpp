#include "Compression.h"
#include "FileKind.h"
#include "McapFile.h"
#include "McapRecords.h"
#include "McapSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>

namespace moxel::record {

namespace {

using namespace detail;

/// "a Chunk record", "an Attachment record", "a record with opcode 0x80".
std::string a_record(uint8_t record_opcode)
{
    const std::string name = record_name(record_opcode);
    if (record_opcode < opcode::header || record_opcode > opcode::data_end)
    {
        return "a record with " + name;
    }
    return (name[0] == 'A' ? "an " : "a ") + name + " record";
}

std::string hex32(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", unsigned(value));
    return text;
}

/// How many records are read between two questions to the visitor's stop().
constexpr unsigned records_per_stop_question = 1024;

/// Where a record starts: in the file, or within the records of the chunk
/// that starts at `chunk`.
struct Place
{
    uint64_t offset = 0;
    std::optional<uint64_t> chunk;
};

/// One front-to-back read of the records of a file.
class RecordWalk
{
public:
    RecordWalk(ByteSource& source, const McapReader::Visitor& visitor, std::string name)
        : source_(source), visitor_(visitor), name_(std::move(name))
    {
    }

    ReadSummary run();

private:
    [[noreturn]] void fail(const Place& place, const std::string& what) const;
    [[noreturn]] void fail(uint64_t offset, const std::string& what) const { fail(Place{offset, {}}, what); }
    /// Whether a record is read at all: the summary section's copies and
    /// indexes, attachments and unknown opcodes are passed over unread.
    bool wanted_record(uint8_t record_opcode) const;
    /// Reads the opening magic; false when the file ends inside it.
    bool opening_magic();
    /// Checks what follows the footer that ends at `offset`.
    void closing_magic(uint64_t offset);
    /// Whether the visitor's stop() ends the read before the record at
    /// `place` (asked there when `now`, else once in a number of records);
    /// the summary says so when it does.
    bool stop_before(const Place& place, bool now);
    void record(uint8_t record_opcode, const uint8_t* content, std::size_t size, const Place& place);
    void chunk(const uint8_t* content, std::size_t size, uint64_t offset);
    /// Takes `claimed` bytes of the file's decompression budget for the chunk at `offset`.
    void spend_on_chunk(uint64_t claimed, uint64_t offset);
    void schema(const Schema& schema, const Place& place);
    void channel(const Channel& channel, const Place& place);
    /// Takes a schema or channel the first time its id is seen, and checks
    /// that a later record with the id repeats it exactly.
    template <typename Definition>
    void define(std::map<uint16_t, Definition>& known, const Definition& definition, const char* record,
                const std::function<void(const Definition&)>& deliver, const Place& place);
    void message(const Message& message, const Place& place);

    ByteSource& source_;
    const McapReader::Visitor& visitor_;
    std::string name_;
    ReadSummary summary_;
    bool in_summary_section_ = false;
    std::map<uint16_t, Schema> schemas_;
    std::map<uint16_t, Channel> channels_;
    std::set<std::string> compressions_;
    std::vector<uint8_t> chunk_records_;
    uint64_t decompressed_ = 0;
    unsigned records_unasked_ = 0;
};

bool RecordWalk::stop_before(const Place& place, bool now)
{
    if (!visitor_.stop || (!now && ++records_unasked_ < records_per_stop_question))
    {
        return false;
    }
    records_unasked_ = 0;
    if (!visitor_.stop())
    {
        return false;
    }
    summary_.stopped = true;
    summary_.incomplete_reason = "the read was stopped at byte " + std::to_string(place.offset) +
                                 (place.chunk ? " of the records of the Chunk at byte " + std::to_string(*place.chunk)
                                              : std::string());
    return true;
}

void RecordWalk::spend_on_chunk(uint64_t claimed, uint64_t offset)
{
    const uint64_t file_size = source_.size();
    const uint64_t budget = decompression_budget(file_size);
    if (claimed > budget - decompressed_)
    {
        const std::string before =
            decompressed_ == 0 ? "" : "with the " + std::to_string(decompressed_) + " of the chunks before it, ";
        fail(offset, "the Chunk claims an uncompressed_size of " + std::to_string(claimed) + " bytes: " + before +
                         "more than the " + std::to_string(budget) + " bytes that a file of " +
                         std::to_string(file_size) + " bytes may decompress to (256 MiB and 2048 times its size)");
    }
    decompressed_ += claimed;
}

void RecordWalk::fail(const Place& place, const std::string& what) const
{
    std::string where = name_ + " at byte " + std::to_string(place.offset);
    if (place.chunk)
    {
        where += " of the records of the Chunk at byte " + std::to_string(*place.chunk);
    }
    throw McapError(where + ": " + what);
}

bool RecordWalk::opening_magic()
{
    const uint64_t size = source_.size();
    if (size == 0)
    {
        fail(0, "the file is empty, where an MCAP file starts with its magic");
    }
    const std::size_t present = std::size_t(std::min<uint64_t>(size, magic_size));
    if (std::memcmp(source_.view(0, present), mcap_magic, present) != 0)
    {
        fail(0, "the file does not start with the MCAP magic (\\x89MCAP0\\r\\n)");
    }
    if (present < magic_size)
    {
        summary_.incomplete_reason = "the file ends at byte " + std::to_string(size) + ", inside the opening magic";
        return false;
    }
    return true;
}

void RecordWalk::closing_magic(uint64_t offset)
{
    const uint64_t size = source_.size();
    const std::size_t present = std::size_t(std::min<uint64_t>(size - offset, magic_size));
    if (std::memcmp(source_.view(offset, present), mcap_magic, present) != 0)
    {
        fail(offset, "the Footer is not followed by the closing MCAP magic");
    }
    if (present < magic_size)
    {
        summary_.incomplete_reason = "the file ends at byte " + std::to_string(size) +
                                     ", inside the closing magic that starts at byte " + std::to_string(offset);
        return;
    }
    if (size > offset + magic_size)
    {
        const uint64_t extra = size - offset - magic_size;
        fail(offset + magic_size,
             std::to_string(extra) + (extra == 1 ? " byte follows" : " bytes follow") + " the closing magic");
    }
    summary_.complete = true;
}

bool RecordWalk::wanted_record(uint8_t record_opcode) const
{
    switch (record_opcode)
    {
    case opcode::header:
    case opcode::footer:
    case opcode::data_end:
        return true;
    case opcode::schema:
    case opcode::channel:
    case opcode::message:
    case opcode::chunk:
    case opcode::metadata:
        return !in_summary_section_;
    default:
        return false;
    }
}

ReadSummary RecordWalk::run()
{
    const uint64_t size = source_.size();
    summary_.file_size = size;
    uint64_t offset = magic_size;
    bool complete_or_cut = !opening_magic();
    while (!complete_or_cut)
    {
        if (offset == size)
        {
            summary_.incomplete_reason =
                "the file ends at byte " + std::to_string(size) + " without a Footer and the closing magic";
            break;
        }
        if (size - offset < record_prefix_size)
        {
            summary_.incomplete_reason = "the file ends at byte " + std::to_string(size) +
                                         ", inside the opcode and length of a record that starts at byte " +
                                         std::to_string(offset);
            break;
        }
        Decoder prefix(source_.view(offset, record_prefix_size), record_prefix_size, "record's opcode and length");
        const uint8_t record_opcode = prefix.u8("opcode");
        const uint64_t length = prefix.u64("length");
        if (offset == magic_size && record_opcode != opcode::header)
        {
            fail(offset, "the first record is " + a_record(record_opcode) + ", not the Header");
        }
        const bool past_end = length > size - offset - record_prefix_size;
        const bool wanted = wanted_record(record_opcode);
        if (stop_before(Place{offset, {}}, wanted && record_opcode == opcode::chunk))
        {
            break;
        }
        if (length > largest_record && (past_end || wanted))
        {
            // Longer than any record written here: a cut-off file cannot
            // explain it, and none is read into memory.
            fail(offset, a_record(record_opcode) + " claims " + std::to_string(length) + " bytes, more than the " +
                             std::to_string(largest_record >> 20) + " MiB a record may hold" +
                             (past_end ? " and past the end of the file" : ""));
        }
        if (past_end)
        {
            summary_.incomplete_reason =
                "the file ends at byte " + std::to_string(size) + ", inside " + a_record(record_opcode) + " of " +
                std::to_string(record_prefix_size + length) + " bytes that starts at byte " + std::to_string(offset);
            break;
        }
        const uint64_t content_offset = offset + record_prefix_size;
        if (wanted)
        {
            record(record_opcode, source_.view(content_offset, std::size_t(length)), std::size_t(length),
                   Place{offset, {}});
            if (summary_.stopped)
            {
                break;
            }
        }
        offset = content_offset + length;
        if (record_opcode == opcode::footer)
        {
            closing_magic(offset);
            complete_or_cut = true;
        }
    }
    if (compressions_.size() == 1)
    {
        summary_.compression = *compressions_.begin();
    }
    else if (compressions_.size() > 1)
    {
        summary_.compression = "mixed";
    }
    return summary_;
}

void RecordWalk::record(uint8_t record_opcode, const uint8_t* content, std::size_t size, const Place& place)
{
    const bool defined_here = record_opcode >= opcode::header && record_opcode <= opcode::data_end;
    if (place.chunk && defined_here && record_opcode != opcode::schema && record_opcode != opcode::channel &&
        record_opcode != opcode::message)
    {
        fail(place, a_record(record_opcode) + " inside a Chunk, where only Schema, Channel and Message records belong");
    }
    try
    {
        switch (record_opcode)
        {
        case opcode::header:
            parse_header(content, size);
            break;
        case opcode::footer:
        {
            Decoder footer(content, size, opcode::footer);
            footer.u64("summary_start");
            footer.u64("summary_offset_start");
            footer.u32("summary_crc");
            break;
        }
        case opcode::schema:
            schema(parse_schema(content, size), place);
            break;
        case opcode::channel:
            channel(parse_channel(content, size), place);
            break;
        case opcode::message:
            message(parse_message(content, size), place);
            break;
        case opcode::chunk:
            chunk(content, size, place.offset);
            break;
        case opcode::metadata:
        {
            const MetadataRecord metadata = parse_metadata(content, size);
            if (visitor_.on_metadata)
            {
                visitor_.on_metadata(metadata.name, metadata.metadata);
            }
            break;
        }
        case opcode::data_end:
            parse_data_end(content, size);
            in_summary_section_ = true;
            break;
        default:
            // What else a chunk may carry (opcodes of later versions,
            // extensions): a front-to-back read needs none of it.
            break;
        }
    }
    catch (const FieldError& error)
    {
        fail(Place{place.offset + record_prefix_size + error.offset, place.chunk}, error.what());
    }
}

void RecordWalk::chunk(const uint8_t* content, std::size_t size, uint64_t offset)
{
    const ChunkRecord chunk = parse_chunk(content, size);
    const std::string& name = chunk.header.compression;
    const std::optional<Compression> compression = compression_of_record(name);
    if (!compression)
    {
        fail(offset, "the Chunk's compression \"" + name + "\" is none this reader knows (\"\", \"zstd\", \"lz4\")");
    }
    const uint64_t claimed = chunk.header.uncompressed_size;
    if (claimed > largest_chunk_records)
    {
        fail(offset, "the Chunk claims an uncompressed_size of " + std::to_string(claimed) + " bytes, more than the " +
                         std::to_string(largest_chunk_records >> 20) + " MiB a chunk may hold");
    }
    if (claimed > largest_expansion(*compression, chunk.records_size))
    {
        fail(offset, "the Chunk claims an uncompressed_size of " + std::to_string(claimed) + " bytes, more than its " +
                         std::to_string(chunk.records_size) + " bytes of records can hold" +
                         (name.empty() ? "" : " with " + name));
    }
    spend_on_chunk(claimed, offset);
    const std::string problem =
        decompress(*compression, chunk.records, std::size_t(chunk.records_size), claimed, chunk_records_);
    if (!problem.empty())
    {
        fail(offset, "the Chunk's records cannot be read: " + problem);
    }
    const uint32_t expected_crc = chunk.header.uncompressed_crc;
    if (expected_crc != 0)
    {
        const uint32_t actual_crc = crc32(chunk_records_.data(), chunk_records_.size());
        if (actual_crc != expected_crc)
        {
            fail(offset, "the Chunk's records have the CRC32 " + hex32(actual_crc) + ", not the " +
                             hex32(expected_crc) + " its uncompressed_crc says");
        }
    }
    const uint64_t records_size = chunk_records_.size();
    uint64_t position = 0;
    while (position < records_size)
    {
        const Place place{position, offset};
        if (stop_before(place, false))
        {
            return;
        }
        if (records_size - position < record_prefix_size)
        {
            fail(place, "the Chunk's records end inside the opcode and length of a record");
        }
        Decoder prefix(chunk_records_.data() + position, record_prefix_size, "record's opcode and length");
        const uint8_t record_opcode = prefix.u8("opcode");
        const uint64_t length = prefix.u64("length");
        if (length > records_size - position - record_prefix_size)
        {
            fail(place, a_record(record_opcode) + " claims " + std::to_string(length) +
                            " bytes, past the end of the Chunk's " + std::to_string(records_size) +
                            " bytes of records");
        }
        record(record_opcode, chunk_records_.data() + position + record_prefix_size, std::size_t(length), place);
        position += record_prefix_size + length;
    }
    ++summary_.chunks;
    compressions_.insert(name);
}

template <typename Definition>
void RecordWalk::define(std::map<uint16_t, Definition>& known, const Definition& definition, const char* record,
                        const std::function<void(const Definition&)>& deliver, const Place& place)
{
    const auto [entry, added] = known.emplace(definition.id, definition);
    if (!added)
    {
        if (!(entry->second == definition))
        {
            fail(place, std::string("the ") + record + " record with id " + std::to_string(definition.id) +
                            " differs from the earlier one with that id");
        }
        return;
    }
    if (deliver)
    {
        deliver(entry->second);
    }
}

void RecordWalk::schema(const Schema& schema, const Place& place)
{
    // Id 0 stands for "no schema": a record with it is to be ignored.
    if (schema.id != 0)
    {
        define(schemas_, schema, "Schema", visitor_.on_schema, place);
    }
}

void RecordWalk::channel(const Channel& channel, const Place& place)
{
    if (channel.schema_id != 0 && schemas_.count(channel.schema_id) == 0)
    {
        fail(place, "the Channel " + std::to_string(channel.id) + " (topic \"" + channel.topic +
                        "\") refers to schema " + std::to_string(channel.schema_id) +
                        ", which no Schema record before it defines");
    }
    define(channels_, channel, "Channel", visitor_.on_channel, place);
}

void RecordWalk::message(const Message& message, const Place& place)
{
    if (channels_.count(message.channel_id) == 0)
    {
        fail(place, "a Message on channel " + std::to_string(message.channel_id) +
                        ", which no Channel record before it defines");
    }
    ++summary_.messages;
    if (visitor_.on_message)
    {
        visitor_.on_message(message);
    }
}

}  // namespace

struct McapReader::Impl
{
    std::string path;
    int fd = -1;
};

McapReader::McapReader(const std::string& path) : impl_(std::make_unique<Impl>())
{
    impl_->path = path;
    // Not blocking: a FIFO's open would wait for a writer (a device's, for
    // whatever it waits on) before it could be refused.
    impl_->fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (impl_->fd < 0)
    {
        throw McapError("cannot open " + path + ": " + std::strerror(errno));
    }
    const int fd = impl_->fd;
    struct stat status = {};
    std::string refused = ::fstat(fd, &status) != 0 ? std::strerror(errno) : not_a_regular_file(status.st_mode);
    if (refused.empty() && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
    {
        refused = std::strerror(errno);
    }
    if (!refused.empty())
    {
        ::close(fd);
        throw McapError("cannot read " + path + ": " + refused);
    }
}

McapReader::~McapReader()
{
    ::close(impl_->fd);
}

ReadSummary McapReader::read(const Visitor& visitor, uint64_t length)
{
    FileSource source(impl_->fd, impl_->path, length);
    return RecordWalk(source, visitor, impl_->path).run();
}

ReadSummary read_mcap_bytes(const uint8_t* bytes, std::size_t length, const McapReader::Visitor& visitor,
                            const std::string& name)
{
    MemorySource source(bytes, length);
    return RecordWalk(source, visitor, name).run();
}

}  // namespace moxel::record
