#include "McapRecords.h"

#include <cstdio>
#include <limits>

namespace moxel::record::detail {

std::string record_name(uint8_t record_opcode)
{
    static const char* const names[] = {
        "Header",     "Footer",        "Schema",         "Channel",        "Message",
        "Chunk",      "Message Index", "Chunk Index",    "Attachment",     "Attachment Index",
        "Statistics", "Metadata",      "Metadata Index", "Summary Offset", "Data End"};
    if (record_opcode >= opcode::header && record_opcode <= opcode::data_end)
    {
        return names[record_opcode - opcode::header];
    }
    char text[16];
    std::snprintf(text, sizeof text, "opcode 0x%02X", unsigned(record_opcode));
    return text;
}

Encoder& Encoder::u8(uint8_t value)
{
    out_.push_back(value);
    return *this;
}

Encoder& Encoder::u16(uint16_t value)
{
    return u8(uint8_t(value)).u8(uint8_t(value >> 8));
}

Encoder& Encoder::u32(uint32_t value)
{
    return u16(uint16_t(value)).u16(uint16_t(value >> 16));
}

Encoder& Encoder::u64(uint64_t value)
{
    return u32(uint32_t(value)).u32(uint32_t(value >> 32));
}

Encoder& Encoder::raw(const uint8_t* bytes, std::size_t length)
{
    out_.insert(out_.end(), bytes, bytes + length);
    return *this;
}

Encoder& Encoder::string(const std::string& text)
{
    if (text.size() > std::numeric_limits<uint32_t>::max())
    {
        throw McapError("a text of " + std::to_string(text.size()) +
                        " bytes is longer than an MCAP string holds (4 GiB)");
    }
    u32(uint32_t(text.size()));
    return raw(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

Encoder& Encoder::string_map(const std::map<std::string, std::string>& entries)
{
    const std::size_t start = begin_length32();
    for (const auto& [key, value] : entries)
    {
        string(key).string(value);
    }
    end_length32(start);
    return *this;
}

std::size_t Encoder::begin_record(uint8_t record_opcode)
{
    const std::size_t start = out_.size();
    u8(record_opcode).u64(0);
    return start;
}

void Encoder::end_record(std::size_t start)
{
    uint64_t length = out_.size() - start - record_prefix_size;
    for (std::size_t i = 0; i < 8; ++i, length >>= 8)
    {
        out_[start + 1 + i] = uint8_t(length);
    }
}

std::size_t Encoder::begin_length32()
{
    const std::size_t start = out_.size();
    u32(0);
    return start;
}

void Encoder::end_length32(std::size_t start)
{
    const uint64_t length = out_.size() - start - 4;
    if (length > std::numeric_limits<uint32_t>::max())
    {
        throw McapError("a map or array of " + std::to_string(length) + " bytes is longer than MCAP's 4 GiB");
    }
    for (std::size_t i = 0; i < 4; ++i)
    {
        out_[start + i] = uint8_t(length >> (8 * i));
    }
}

uint64_t Decoder::fixed(std::size_t width, const char* field)
{
    if (left() < width)
    {
        throw FieldError(position_, "the " + what_ + " ends inside its " + field + " (" + std::to_string(width) +
                                        " bytes, " + std::to_string(left()) + " left)");
    }
    uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
    {
        value |= uint64_t(data_[position_ + i]) << (8 * i);
    }
    position_ += width;
    return value;
}

void Decoder::too_short(std::size_t start, uint64_t claimed, const char* field) const
{
    throw FieldError(start, "the " + what_ + "'s " + field + " claims " + std::to_string(claimed) +
                                " bytes, but only " + std::to_string(left()) + " are left in the record");
}

const uint8_t* Decoder::bytes(uint64_t length, const char* field)
{
    if (length > left())
    {
        too_short(position_, length, field);
    }
    const uint8_t* start = data_ + position_;
    position_ += std::size_t(length);
    return start;
}

uint32_t Decoder::length32(const char* field)
{
    const std::size_t start = position_;
    const uint32_t length = u32(field);
    if (length > left())
    {
        too_short(start, length, field);
    }
    return length;
}

std::string Decoder::string(const char* field)
{
    const uint32_t length = length32(field);
    const uint8_t* text = bytes(length, field);
    return std::string(reinterpret_cast<const char*>(text), length);
}

std::map<std::string, std::string> Decoder::string_map(const char* field)
{
    const std::size_t start = position_;
    const uint32_t length = length32(field);
    // The entries are read within the map's own bytes, so that a key cannot
    // reach into the fields after it.
    Decoder entries(data_ + position_, length, what_ + "'s " + field);
    std::map<std::string, std::string> result;
    try
    {
        while (entries.left() > 0)
        {
            std::string key = entries.string("key");
            result[std::move(key)] = entries.string("value");
        }
    }
    catch (const FieldError& error)
    {
        throw FieldError(start + 4 + error.offset, error.what());
    }
    position_ += length;
    return result;
}

namespace {

/// A record around the fields that `fields` appends.
template <typename Fields>
void append_record(Bytes& out, uint8_t record_opcode, const Fields& fields)
{
    Encoder encoder(out);
    const std::size_t start = encoder.begin_record(record_opcode);
    fields(encoder);
    encoder.end_record(start);
}

void append_offsets(Encoder& encoder, const std::map<uint16_t, uint64_t>& values)
{
    const std::size_t start = encoder.begin_length32();
    for (const auto& [id, value] : values)
    {
        encoder.u16(id).u64(value);
    }
    encoder.end_length32(start);
}

}  // namespace

void append_header(Bytes& out, const HeaderRecord& header)
{
    append_record(out, opcode::header,
                  [&](Encoder& encoder) { encoder.string(header.profile).string(header.library); });
}

void append_schema(Bytes& out, const Schema& schema)
{
    append_record(out, opcode::schema, [&](Encoder& encoder) {
        encoder.u16(schema.id).string(schema.name).string(schema.encoding).string(schema.data);
    });
}

void append_channel(Bytes& out, const Channel& channel)
{
    append_record(out, opcode::channel, [&](Encoder& encoder) {
        encoder.u16(channel.id).u16(channel.schema_id).string(channel.topic).string(channel.message_encoding);
        encoder.string_map(channel.metadata);
    });
}

void append_message(Bytes& out, const Message& message)
{
    append_record(out, opcode::message, [&](Encoder& encoder) {
        encoder.u16(message.channel_id).u32(message.sequence).u64(message.log_time).u64(message.publish_time);
        encoder.raw(message.data.data(), message.data.size());
    });
}

void append_metadata(Bytes& out, const MetadataRecord& metadata)
{
    append_record(out, opcode::metadata,
                  [&](Encoder& encoder) { encoder.string(metadata.name).string_map(metadata.metadata); });
}

void append_chunk(Bytes& out, const ChunkHeader& header, const uint8_t* records, std::size_t records_size)
{
    append_record(out, opcode::chunk, [&](Encoder& encoder) {
        encoder.u64(header.message_start_time).u64(header.message_end_time).u64(header.uncompressed_size);
        encoder.u32(header.uncompressed_crc).string(header.compression);
        encoder.u64(records_size).raw(records, records_size);
    });
}

void append_message_index(Bytes& out, uint16_t channel_id, const std::vector<MessageIndexEntry>& entries)
{
    append_record(out, opcode::message_index, [&](Encoder& encoder) {
        encoder.u16(channel_id);
        const std::size_t array = encoder.begin_length32();
        for (const auto& [log_time, offset] : entries)
        {
            encoder.u64(log_time).u64(offset);
        }
        encoder.end_length32(array);
    });
}

void append_chunk_index(Bytes& out, const ChunkIndexRecord& index)
{
    append_record(out, opcode::chunk_index, [&](Encoder& encoder) {
        encoder.u64(index.message_start_time).u64(index.message_end_time);
        encoder.u64(index.chunk_start_offset).u64(index.chunk_length);
        append_offsets(encoder, index.message_index_offsets);
        encoder.u64(index.message_index_length).string(index.compression);
        encoder.u64(index.compressed_size).u64(index.uncompressed_size);
    });
}

void append_statistics(Bytes& out, const StatisticsRecord& statistics)
{
    append_record(out, opcode::statistics, [&](Encoder& encoder) {
        encoder.u64(statistics.message_count).u16(statistics.schema_count).u32(statistics.channel_count);
        encoder.u32(statistics.attachment_count).u32(statistics.metadata_count).u32(statistics.chunk_count);
        encoder.u64(statistics.message_start_time).u64(statistics.message_end_time);
        append_offsets(encoder, statistics.channel_message_counts);
    });
}

void append_metadata_index(Bytes& out, uint64_t offset, uint64_t length, const std::string& name)
{
    append_record(out, opcode::metadata_index, [&](Encoder& encoder) { encoder.u64(offset).u64(length).string(name); });
}

void append_summary_offset(Bytes& out, uint8_t group_opcode, uint64_t group_start, uint64_t group_length)
{
    append_record(out, opcode::summary_offset,
                  [&](Encoder& encoder) { encoder.u8(group_opcode).u64(group_start).u64(group_length); });
}

void append_data_end(Bytes& out, uint32_t data_section_crc)
{
    append_record(out, opcode::data_end, [&](Encoder& encoder) { encoder.u32(data_section_crc); });
}

void append_footer(Bytes& out, uint64_t summary_start, uint64_t summary_offset_start, Crc32 summary_crc)
{
    Encoder encoder(out);
    const std::size_t start = out.size();
    encoder.u8(opcode::footer).u64(8 + 8 + 4).u64(summary_start).u64(summary_offset_start);
    summary_crc.update(out.data() + start, out.size() - start);
    encoder.u32(summary_crc.value());
}

HeaderRecord parse_header(const uint8_t* content, std::size_t size)
{
    Decoder decoder(content, size, opcode::header);
    HeaderRecord header;
    header.profile = decoder.string("profile");
    header.library = decoder.string("library");
    return header;
}

Schema parse_schema(const uint8_t* content, std::size_t size)
{
    Decoder decoder(content, size, opcode::schema);
    Schema schema;
    schema.id = decoder.u16("id");
    schema.name = decoder.string("name");
    schema.encoding = decoder.string("encoding");
    schema.data = decoder.string("data");
    return schema;
}

Channel parse_channel(const uint8_t* content, std::size_t size)
{
    Decoder decoder(content, size, opcode::channel);
    Channel channel;
    channel.id = decoder.u16("id");
    channel.schema_id = decoder.u16("schema_id");
    channel.topic = decoder.string("topic");
    channel.message_encoding = decoder.string("message_encoding");
    channel.metadata = decoder.string_map("metadata");
    return channel;
}

Message parse_message(const uint8_t* content, std::size_t size)
{
    Decoder decoder(content, size, opcode::message);
    Message message;
    message.channel_id = decoder.u16("channel_id");
    message.sequence = decoder.u32("sequence");
    message.log_time = decoder.u64("log_time");
    message.publish_time = decoder.u64("publish_time");
    const std::size_t length = decoder.left();
    const uint8_t* data = decoder.bytes(length, "data");
    message.data.assign(data, data + length);
    return message;
}

MetadataRecord parse_metadata(const uint8_t* content, std::size_t size)
{
    Decoder decoder(content, size, opcode::metadata);
    MetadataRecord metadata;
    metadata.name = decoder.string("name");
    metadata.metadata = decoder.string_map("metadata");
    return metadata;
}

ChunkRecord parse_chunk(const uint8_t* content, std::size_t size)
{
    Decoder decoder(content, size, opcode::chunk);
    ChunkRecord chunk;
    chunk.header.message_start_time = decoder.u64("message_start_time");
    chunk.header.message_end_time = decoder.u64("message_end_time");
    chunk.header.uncompressed_size = decoder.u64("uncompressed_size");
    chunk.header.uncompressed_crc = decoder.u32("uncompressed_crc");
    chunk.header.compression = decoder.string("compression");
    chunk.records_size = decoder.u64("records length");
    chunk.records = decoder.bytes(chunk.records_size, "records");
    return chunk;
}

uint32_t parse_data_end(const uint8_t* content, std::size_t size)
{
    Decoder decoder(content, size, opcode::data_end);
    return decoder.u32("data_section_crc");
}

}  // namespace moxel::record::detail
