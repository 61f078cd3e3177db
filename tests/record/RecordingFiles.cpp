#include "RecordingFiles.h"

#include "McapFile.h"
#include "McapRecords.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace moxel_test {
namespace {

using namespace moxel::record::detail;

Bytes file_start()
{
    Bytes bytes(std::begin(mcap_magic), std::end(mcap_magic));
    append_header(bytes, {"", "moxel tests"});
    return bytes;
}

void append_end(Bytes& bytes)
{
    append_data_end(bytes, 0);
    append_footer(bytes, 0, 0, {});
    bytes.insert(bytes.end(), std::begin(mcap_magic), std::end(mcap_magic));
}

void write_bytes(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush())
    {
        throw std::runtime_error("cannot write " + path);
    }
}

// A zstd frame of `size` zero bytes: its header (with the content size,
// one segment), then run-length blocks of 128 KiB, each 3 bytes of block
// header and the byte to repeat.
Bytes zstd_zeros(uint64_t size)
{
    Bytes frame;
    Encoder(frame).u32(0xFD2FB528).u8(0xE0).u64(size);
    constexpr uint64_t block = 128 * 1024;
    for (uint64_t done = 0; done < size; done += block)
    {
        const uint64_t length = std::min(block, size - done);
        const uint32_t last = done + length == size ? 1 : 0;
        const uint32_t header = static_cast<uint32_t>(length << 3) | (1u << 1) | last;
        Encoder(frame).u8(uint8_t(header)).u8(uint8_t(header >> 8)).u8(uint8_t(header >> 16)).u8(0);
    }
    return frame;
}

}  // namespace

std::string write_recording(const std::string& path, uint32_t messages)
{
    moxel::record::WriterOptions options;
    moxel::record::McapWriter writer(path, options);
    const uint16_t schema = writer.add_schema("moxel::BusMessage", "omgidl", "module moxel { struct BusMessage {}; };");
    const uint16_t channel = writer.add_channel(schema, "Command", "cdr");
    for (uint32_t i = 0; i < messages; ++i)
    {
        moxel::record::Message message;
        message.channel_id = channel;
        message.sequence = i + 1;
        message.log_time = message.publish_time = 1000000000ull * (i + 1);
        // source "S", dest "D", type "c", aux1 "", aux2 "", data 4 bytes
        message.data = {0, 1, 0, 0, 2, 0, 0, 0, 'S', 0, 0, 0, 2, 0, 0, 0, 'D', 0, 0, 0, 2, 0, 0, 0, 'c', 0, 0, 0,
                        1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 1, 2, 3, static_cast<uint8_t>(i)};
        writer.write(message);
        if (i % 10 == 9)
        {
            writer.close_chunk();
        }
    }
    writer.finish();
    return path;
}

std::uintmax_t chunk_start(const std::string& path, int n)
{
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::size_t at = magic_size;
    while (at + record_prefix_size <= bytes.size())
    {
        uint64_t length = 0;
        for (int i = 7; i >= 0; --i)
        {
            length = length << 8 | static_cast<uint8_t>(bytes[at + 1 + static_cast<std::size_t>(i)]);
        }
        if (bytes[at] == opcode::chunk && --n == 0)
        {
            return at;
        }
        at += record_prefix_size + length;
    }
    throw std::runtime_error("no such chunk in " + path);
}

std::string write_decompression_bomb(const std::string& path)
{
    // Empty records are 9 bytes each: 1 GiB less one byte holds them whole.
    constexpr uint64_t records_size = (uint64_t(1) << 30) - 1;
    const Bytes frame = zstd_zeros(records_size);
    Bytes bytes = file_start();
    for (int i = 0; i < 10; ++i)
    {
        ChunkHeader header;
        header.uncompressed_size = records_size;
        header.compression = "zstd";
        append_chunk(bytes, header, frame.data(), frame.size());
    }
    append_end(bytes);
    write_bytes(path, bytes);
    return path;
}

std::string write_nested_chunk(const std::string& path)
{
    Bytes inner;
    append_schema(inner, {1, "s", "omgidl", "struct S {};"});
    append_chunk(inner, ChunkHeader{}, nullptr, 0);
    Bytes bytes = file_start();
    ChunkHeader header;
    header.uncompressed_size = inner.size();
    header.uncompressed_crc = crc32(inner.data(), inner.size());
    append_chunk(bytes, header, inner.data(), inner.size());
    append_end(bytes);
    write_bytes(path, bytes);
    return path;
}

std::string write_long_sparse_recording(const std::string& path, uint32_t chunks)
{
    constexpr uint64_t records_size = (uint64_t(64) << 20) / record_prefix_size * record_prefix_size;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        throw std::runtime_error("cannot create " + path);
    }
    const auto write_at = [&](const Bytes& bytes, uint64_t offset) {
        if (::pwrite(fd, bytes.data(), bytes.size(), off_t(offset)) != ssize_t(bytes.size()))
        {
            throw std::runtime_error("cannot write " + path);
        }
    };
    const Bytes start = file_start();
    write_at(start, 0);
    uint64_t offset = start.size();
    for (uint32_t i = 0; i < chunks; ++i)
    {
        // The chunk's fields, its records a hole of zeros after them.
        Bytes fields;
        Encoder(fields).u8(opcode::chunk).u64(8 + 8 + 8 + 4 + 4 + 8 + records_size);
        Encoder(fields).u64(0).u64(0).u64(records_size).u32(0).string("").u64(records_size);
        write_at(fields, offset);
        offset += fields.size() + records_size;
    }
    Bytes end;
    append_end(end);
    write_at(end, offset);
    ::close(fd);
    return path;
}

}  // namespace moxel_test
