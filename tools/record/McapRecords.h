#pragma once

// The bytes of MCAP's records: what the writer appends and what the reader
// takes apart. Every field is read against the bytes that are left in its
// record, so that no length a file claims is believed before it is checked.

#include "Crc32.h"
#include "McapFile.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace moxel::record::detail {

using Bytes = std::vector<uint8_t>;

/// "\x89MCAP0\r\n": the first and the last eight bytes of a file.
inline constexpr uint8_t mcap_magic[8] = {0x89, 'M', 'C', 'A', 'P', '0', '\r', '\n'};
inline constexpr std::size_t magic_size = sizeof mcap_magic;
/// A record's opcode and content length.
inline constexpr std::size_t record_prefix_size = 1 + 8;

/// The most a chunk's records may take uncompressed: the writer closes a
/// chunk before it would grow past this, the reader refuses a chunk that
/// claims more.
inline constexpr uint64_t largest_chunk_records = uint64_t(1) << 30;
/// The longest record read into memory: a chunk of the largest size
/// compressed (which may grow a little) and its fields.
inline constexpr uint64_t largest_record = largest_chunk_records + (uint64_t(16) << 20);

namespace opcode {
inline constexpr uint8_t header = 0x01;
inline constexpr uint8_t footer = 0x02;
inline constexpr uint8_t schema = 0x03;
inline constexpr uint8_t channel = 0x04;
inline constexpr uint8_t message = 0x05;
inline constexpr uint8_t chunk = 0x06;
inline constexpr uint8_t message_index = 0x07;
inline constexpr uint8_t chunk_index = 0x08;
inline constexpr uint8_t attachment = 0x09;
inline constexpr uint8_t attachment_index = 0x0A;
inline constexpr uint8_t statistics = 0x0B;
inline constexpr uint8_t metadata = 0x0C;
inline constexpr uint8_t metadata_index = 0x0D;
inline constexpr uint8_t summary_offset = 0x0E;
inline constexpr uint8_t data_end = 0x0F;
}  // namespace opcode

/// "Chunk", "Message Index", ...; "opcode 0x80" for one that has no name here.
std::string record_name(uint8_t opcode);

/// Appends little-endian fields to a buffer.
class Encoder
{
public:
    explicit Encoder(Bytes& out) : out_(out) {}

    Encoder& u8(uint8_t value);
    Encoder& u16(uint16_t value);
    Encoder& u32(uint32_t value);
    Encoder& u64(uint64_t value);
    Encoder& raw(const uint8_t* bytes, std::size_t length);
    /// uint32 length, then the bytes.
    Encoder& string(const std::string& text);
    /// uint32 byte length, then key and value strings.
    Encoder& string_map(const std::map<std::string, std::string>& entries);

    /// Starts a record: its opcode and a length that end_record() fills in.
    std::size_t begin_record(uint8_t record_opcode);
    void end_record(std::size_t start);
    /// Starts a uint32 byte length that end_length32() fills in.
    std::size_t begin_length32();
    void end_length32(std::size_t start);

private:
    Bytes& out_;
};

/// A field that does not fit in what is left of its record. `offset` is
/// where the field starts, counted from the start of the record's content.
class FieldError : public std::runtime_error
{
public:
    FieldError(uint64_t field_offset, const std::string& what) : std::runtime_error(what), offset(field_offset) {}
    uint64_t offset;
};

/// Reads the little-endian fields of one record's content in order.
class Decoder
{
public:
    Decoder(const uint8_t* data, std::size_t size, uint8_t record_opcode)
        : Decoder(data, size, record_name(record_opcode) + " record")
    {
    }
    /// `what` names the bytes in errors: "Chunk record", "Channel record's metadata".
    Decoder(const uint8_t* data, std::size_t size, std::string what) : data_(data), size_(size), what_(std::move(what))
    {
    }

    uint8_t u8(const char* field) { return uint8_t(fixed(1, field)); }
    uint16_t u16(const char* field) { return uint16_t(fixed(2, field)); }
    uint32_t u32(const char* field) { return uint32_t(fixed(4, field)); }
    uint64_t u64(const char* field) { return fixed(8, field); }
    std::string string(const char* field);
    std::map<std::string, std::string> string_map(const char* field);
    /// The next `length` bytes, in place.
    const uint8_t* bytes(uint64_t length, const char* field);
    /// The uint32 length that starts an array or map; checked against what is left.
    uint32_t length32(const char* field);

    std::size_t position() const { return position_; }
    std::size_t left() const { return size_ - position_; }

private:
    uint64_t fixed(std::size_t width, const char* field);
    [[noreturn]] void too_short(std::size_t start, uint64_t claimed, const char* field) const;

    const uint8_t* data_;
    std::size_t size_;
    std::size_t position_ = 0;
    std::string what_;
};

struct HeaderRecord
{
    std::string profile;
    std::string library;
};

struct MetadataRecord
{
    std::string name;
    std::map<std::string, std::string> metadata;
};

struct ChunkHeader
{
    uint64_t message_start_time = 0;
    uint64_t message_end_time = 0;
    uint64_t uncompressed_size = 0;
    uint32_t uncompressed_crc = 0;
    std::string compression;
};

/// A chunk as it is in the file: its records still compressed, in place.
struct ChunkRecord
{
    ChunkHeader header;
    const uint8_t* records = nullptr;
    uint64_t records_size = 0;
};

struct ChunkIndexRecord
{
    uint64_t message_start_time = 0;
    uint64_t message_end_time = 0;
    uint64_t chunk_start_offset = 0;
    uint64_t chunk_length = 0;
    std::map<uint16_t, uint64_t> message_index_offsets;
    uint64_t message_index_length = 0;
    std::string compression;
    uint64_t compressed_size = 0;
    uint64_t uncompressed_size = 0;
};

struct StatisticsRecord
{
    uint64_t message_count = 0;
    uint16_t schema_count = 0;
    uint32_t channel_count = 0;
    uint32_t attachment_count = 0;
    uint32_t metadata_count = 0;
    uint32_t chunk_count = 0;
    uint64_t message_start_time = 0;
    uint64_t message_end_time = 0;
    std::map<uint16_t, uint64_t> channel_message_counts;
};

/// A message's log_time and the offset of its record in the uncompressed chunk.
using MessageIndexEntry = std::pair<uint64_t, uint64_t>;

void append_header(Bytes& out, const HeaderRecord& header);
void append_schema(Bytes& out, const Schema& schema);
void append_channel(Bytes& out, const Channel& channel);
void append_message(Bytes& out, const Message& message);
void append_metadata(Bytes& out, const MetadataRecord& metadata);
void append_chunk(Bytes& out, const ChunkHeader& header, const uint8_t* records, std::size_t records_size);
void append_message_index(Bytes& out, uint16_t channel_id, const std::vector<MessageIndexEntry>& entries);
void append_chunk_index(Bytes& out, const ChunkIndexRecord& index);
void append_statistics(Bytes& out, const StatisticsRecord& statistics);
void append_metadata_index(Bytes& out, uint64_t offset, uint64_t length, const std::string& name);
void append_summary_offset(Bytes& out, uint8_t group_opcode, uint64_t group_start, uint64_t group_length);
void append_data_end(Bytes& out, uint32_t data_section_crc);
/// The footer, whose summary_crc is `summary_crc` carried on over the
/// footer's own bytes before that field.
void append_footer(Bytes& out, uint64_t summary_start, uint64_t summary_offset_start, Crc32 summary_crc);

/// A message record's size before its data: opcode, length and fields.
inline constexpr std::size_t message_record_overhead = record_prefix_size + 2 + 4 + 8 + 8;

// Each takes a record's content and throws FieldError where a field does not fit.
HeaderRecord parse_header(const uint8_t* content, std::size_t size);
Schema parse_schema(const uint8_t* content, std::size_t size);
Channel parse_channel(const uint8_t* content, std::size_t size);
Message parse_message(const uint8_t* content, std::size_t size);
MetadataRecord parse_metadata(const uint8_t* content, std::size_t size);
ChunkRecord parse_chunk(const uint8_t* content, std::size_t size);
uint32_t parse_data_end(const uint8_t* content, std::size_t size);

}  // namespace moxel::record::detail
