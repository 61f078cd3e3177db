// MCAP files written and read back: every compression, the layout and
// checksums of the records, files cut off at any byte, files that are not
// MCAP, and files that cannot be written.
#include "Compression.h"
#include "Crc32.h"
#include "McapFile.h"
#include "McapRecords.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>

namespace moxel::record {

// For the names of the tests of each compression.
void PrintTo(Compression compression, std::ostream* out)
{
    *out << (compression == Compression::none ? "none" : compression_record_name(compression));
}

}  // namespace moxel::record

namespace {

using namespace moxel::record;
namespace detail = moxel::record::detail;
using Bytes = std::vector<uint8_t>;
using Metadata = std::map<std::string, std::string>;

/// A folder of the test's own, removed after it.
class McapFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "mcap-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;
};

/// Bytes that compress a little, different for each seed.
Bytes payload(std::size_t size, uint32_t seed)
{
    Bytes bytes(size);
    uint32_t state = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i)
    {
        state = state * 1103515245u + 12345u;
        bytes[i] = uint8_t((state >> 16) % 16 + 'a');
    }
    return bytes;
}

Bytes file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// Everything a read hands over.
struct Recording
{
    std::vector<Schema> schemas;
    std::vector<Channel> channels;
    std::vector<std::pair<std::string, Metadata>> metadata;
    std::vector<Message> messages;

    McapReader::Visitor visitor()
    {
        McapReader::Visitor visitor;
        visitor.on_schema = [this](const Schema& schema) { schemas.push_back(schema); };
        visitor.on_channel = [this](const Channel& channel) { channels.push_back(channel); };
        visitor.on_metadata = [this](const std::string& name, const Metadata& entries) {
            metadata.emplace_back(name, entries);
        };
        visitor.on_message = [this](const Message& message) { messages.push_back(message); };
        return visitor;
    }
};

/// Where a message differs from the one expected; "" when it does not.
std::string difference(const Message& read, const Message& written)
{
    if (read == written)
    {
        return "";
    }
    return "channel " + std::to_string(read.channel_id) + "/" + std::to_string(written.channel_id) + ", sequence " +
           std::to_string(read.sequence) + "/" + std::to_string(written.sequence) + ", log_time " +
           std::to_string(read.log_time) + "/" + std::to_string(written.log_time) + ", publish_time " +
           std::to_string(read.publish_time) + "/" + std::to_string(written.publish_time) + ", " +
           std::to_string(read.data.size()) + "/" + std::to_string(written.data.size()) + " bytes";
}

void expect_messages(const std::vector<Message>& read, const std::vector<Message>& written, std::size_t count)
{
    ASSERT_EQ(read.size(), count);
    for (std::size_t i = 0; i < count; ++i)
    {
        ASSERT_EQ(difference(read[i], written[i]), "") << "message " << i << " (read/written)";
    }
}

/// A record as this test finds it, walking the bytes on its own.
struct RecordAt
{
    uint64_t offset = 0;
    uint8_t opcode = 0;
    const uint8_t* content = nullptr;
    uint64_t length = 0;
    uint64_t end() const { return offset + detail::record_prefix_size + length; }
};

uint64_t little_endian(const uint8_t* bytes, std::size_t width)
{
    uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
    {
        value |= uint64_t(bytes[i]) << (8 * i);
    }
    return value;
}

/// The records in `bytes` from `offset` on, up to and with a Footer.
std::vector<RecordAt> records_in(const uint8_t* bytes, std::size_t size, uint64_t offset)
{
    std::vector<RecordAt> records;
    while (offset + detail::record_prefix_size <= size)
    {
        RecordAt record{offset, bytes[offset], bytes + offset + detail::record_prefix_size,
                        little_endian(bytes + offset + 1, 8)};
        if (record.end() > size)
        {
            break;
        }
        records.push_back(record);
        offset = record.end();
        if (record.opcode == detail::opcode::footer)
        {
            break;
        }
    }
    return records;
}

std::vector<RecordAt> records_of(const Bytes& file)
{
    return records_in(file.data(), file.size(), detail::magic_size);
}

std::map<uint16_t, uint64_t> offsets_map(detail::Decoder& decoder)
{
    const uint32_t length = decoder.length32("map");
    detail::Decoder entries(decoder.bytes(length, "map"), length, "map");
    std::map<uint16_t, uint64_t> map;
    while (entries.left() > 0)
    {
        const uint16_t key = entries.u16("key");
        map[key] = entries.u64("value");
    }
    return map;
}

class McapEachCompression : public McapFileTest, public ::testing::WithParamInterface<Compression>
{
};

TEST_P(McapEachCompression, ReadsBackWhatWasWritten)
{
    const std::string file = path("round.mcap");
    WriterOptions options;
    options.compression = GetParam();
    options.chunk_size = 64 * 1024;
    options.profile = "x-moxel";
    std::vector<Schema> schemas;
    std::vector<Channel> channels;
    std::vector<Message> messages;
    {
        McapWriter writer(file, options);
        schemas.push_back({writer.add_schema("moxel/Pose", "omgidl", "struct Pose { double x; double y; };"),
                           "moxel/Pose", "omgidl", "struct Pose { double x; double y; };"});
        schemas.push_back({writer.add_schema("moxel/Blob", "", ""), "moxel/Blob", "", ""});
        const Metadata qos{{"durability", "transient_local"}, {"reliability", "reliable"}};
        channels.push_back({writer.add_channel(1, "/pose", "cdr", qos), 1, "/pose", "cdr", qos});
        channels.push_back({writer.add_channel(2, "/blob", "cdr"), 2, "/blob", "cdr", {}});
        channels.push_back({writer.add_channel(0, "/raw", "x-raw"), 0, "/raw", "x-raw", {}});
        writer.add_metadata("run", {{"robot", "r1"}, {"git_sha", "0123abcd"}});

        const std::size_t sizes[] = {0, 4, 64 * 1024, 8 * 1024 * 1024};
        for (std::size_t i = 0; i < std::size(sizes); ++i)
        {
            messages.push_back({uint16_t(i % 3), uint32_t(i), 1000 + i, 900 + i, payload(sizes[i], uint32_t(i))});
        }
        for (uint32_t i = 0; i < 5000; ++i)
        {
            // Log times that go back now and then: a chunk keeps its order.
            const uint64_t time = 2000 + i * 10 - (i % 7 == 0 ? 15 : 0);
            messages.push_back({uint16_t(i % 3), 100 + i, time, time - 3, payload(i % 200, i)});
        }
        for (std::size_t i = 0; i < messages.size(); ++i)
        {
            writer.write(messages[i]);
            EXPECT_EQ(writer.message_count(), i + 1);
            if (i == 2500)
            {
                // Metadata while a chunk is open, and a chunk closed early.
                writer.add_metadata("halfway", {});
                writer.close_chunk();
                EXPECT_EQ(writer.bytes_written(), std::filesystem::file_size(file));
            }
        }
        EXPECT_EQ(writer.bytes_written(), std::filesystem::file_size(file)) << "the open chunk is not counted";
        writer.finish();
        EXPECT_EQ(writer.bytes_written(), std::filesystem::file_size(file));
        writer.finish();
        EXPECT_EQ(writer.bytes_written(), std::filesystem::file_size(file)) << "a second finish() writes nothing";
    }

    Recording read;
    const ReadSummary summary = McapReader(file).read(read.visitor());
    EXPECT_TRUE(summary.complete) << summary.incomplete_reason;
    EXPECT_EQ(summary.incomplete_reason, "");
    EXPECT_EQ(summary.messages, messages.size());
    EXPECT_GE(summary.chunks, 12u);
    EXPECT_EQ(summary.compression, compression_record_name(GetParam()));
    EXPECT_EQ(summary.file_size, std::filesystem::file_size(file));
    EXPECT_EQ(read.schemas, schemas);
    EXPECT_EQ(read.channels, channels);
    const std::vector<std::pair<std::string, Metadata>> metadata{{"run", {{"robot", "r1"}, {"git_sha", "0123abcd"}}},
                                                                 {"halfway", {}}};
    EXPECT_EQ(read.metadata, metadata);
    expect_messages(read.messages, messages, messages.size());
}

TEST_P(McapEachCompression, IndexesAndChecksumsEveryRecord)
{
    const std::string file = path("layout.mcap");
    WriterOptions options;
    options.compression = GetParam();
    options.chunk_size = 4096;
    options.library = "moxel-test";
    std::map<uint16_t, uint64_t> counts;
    {
        McapWriter writer(file, options);
        writer.add_schema("a", "omgidl", "struct A {};");
        writer.add_channel(1, "/a", "cdr");
        writer.add_metadata("first", {{"k", "v"}});
        writer.add_schema("b", "omgidl", "struct B {};");
        writer.add_channel(2, "/b", "cdr", {{"x", "y"}});
        writer.add_channel(0, "/c", "x-raw");
        for (uint32_t i = 0; i < 300; ++i)
        {
            const uint16_t channel = uint16_t(i % 5 == 0 ? 2 : i % 2);
            writer.write({channel, i, 5000 + 3 * i, 4000 + i, payload(60, i)});
            ++counts[channel];
        }
        writer.add_metadata("second", {});
    }
    const Bytes bytes = file_bytes(file);
    ASSERT_GT(bytes.size(), 2 * detail::magic_size);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 8, detail::mcap_magic));
    EXPECT_TRUE(std::equal(bytes.end() - 8, bytes.end(), detail::mcap_magic));
    const std::vector<RecordAt> records = records_of(bytes);
    ASSERT_FALSE(records.empty());
    ASSERT_EQ(records.back().opcode, detail::opcode::footer);
    ASSERT_EQ(records.back().end() + 8, bytes.size());
    ASSERT_EQ(records.front().opcode, detail::opcode::header);
    const detail::HeaderRecord header = detail::parse_header(records.front().content, records.front().length);
    EXPECT_EQ(header.profile, "");
    EXPECT_EQ(header.library, "moxel-test");

    const auto is_data_end = [](const RecordAt& record) { return record.opcode == detail::opcode::data_end; };
    const auto data_end = std::find_if(records.begin(), records.end(), is_data_end);
    ASSERT_NE(data_end, records.end());
    EXPECT_EQ(detail::parse_data_end(data_end->content, data_end->length),
              detail::crc32(bytes.data(), data_end->offset));
    std::map<uint64_t, const RecordAt*> at;
    std::vector<const RecordAt*> chunks;
    std::vector<const RecordAt*> metadata;
    for (auto record = records.begin(); record != data_end; ++record)
    {
        at[record->offset] = &*record;
        if (record->opcode == detail::opcode::chunk)
        {
            chunks.push_back(&*record);
        }
        if (record->opcode == detail::opcode::metadata)
        {
            metadata.push_back(&*record);
        }
    }

    const RecordAt& footer = records.back();
    detail::Decoder footer_fields(footer.content, footer.length, footer.opcode);
    const uint64_t summary_start = footer_fields.u64("summary_start");
    const uint64_t summary_offset_start = footer_fields.u64("summary_offset_start");
    const uint32_t summary_crc = footer_fields.u32("summary_crc");
    EXPECT_EQ(summary_start, (data_end + 1)->offset);
    EXPECT_EQ(summary_crc, detail::crc32(bytes.data() + summary_start,
                                         footer.offset + detail::record_prefix_size + 16 - summary_start));

    // The summary offsets cover the summary's records, a group an opcode.
    std::map<uint8_t, std::vector<const RecordAt*>> groups;
    uint64_t covered = summary_start;
    for (auto record = data_end + 1; record != records.end() - 1; ++record)
    {
        if (record->offset < summary_offset_start)
        {
            groups[record->opcode].push_back(&*record);
            continue;
        }
        ASSERT_EQ(record->opcode, detail::opcode::summary_offset);
        detail::Decoder fields(record->content, record->length, record->opcode);
        const uint8_t group = fields.u8("group_opcode");
        const uint64_t start = fields.u64("group_start");
        const uint64_t length = fields.u64("group_length");
        ASSERT_EQ(groups.count(group), 1u) << "group " << int(group);
        EXPECT_EQ(start, covered);
        EXPECT_EQ(start, groups[group].front()->offset);
        EXPECT_EQ(start + length, groups[group].back()->end());
        covered = start + length;
    }
    EXPECT_EQ(covered, summary_offset_start);
    EXPECT_EQ(groups[detail::opcode::schema].size(), 2u);
    EXPECT_EQ(groups[detail::opcode::channel].size(), 3u);

    ASSERT_EQ(groups[detail::opcode::statistics].size(), 1u);
    const RecordAt& statistics = *groups[detail::opcode::statistics].front();
    detail::Decoder stats(statistics.content, statistics.length, statistics.opcode);
    EXPECT_EQ(stats.u64("message_count"), 300u);
    EXPECT_EQ(stats.u16("schema_count"), 2u);
    EXPECT_EQ(stats.u32("channel_count"), 3u);
    EXPECT_EQ(stats.u32("attachment_count"), 0u);
    EXPECT_EQ(stats.u32("metadata_count"), 2u);
    EXPECT_EQ(stats.u32("chunk_count"), chunks.size());
    EXPECT_EQ(stats.u64("message_start_time"), 5000u);
    EXPECT_EQ(stats.u64("message_end_time"), 5000u + 3 * 299);
    EXPECT_EQ(offsets_map(stats), counts);

    ASSERT_EQ(groups[detail::opcode::metadata_index].size(), metadata.size());
    for (std::size_t i = 0; i < metadata.size(); ++i)
    {
        const RecordAt& index = *groups[detail::opcode::metadata_index][i];
        detail::Decoder fields(index.content, index.length, index.opcode);
        EXPECT_EQ(fields.u64("offset"), metadata[i]->offset);
        EXPECT_EQ(fields.u64("length"), metadata[i]->end() - metadata[i]->offset);
        EXPECT_EQ(fields.string("name"), detail::parse_metadata(metadata[i]->content, metadata[i]->length).name);
    }

    ASSERT_GT(chunks.size(), 3u);
    ASSERT_EQ(groups[detail::opcode::chunk_index].size(), chunks.size());
    uint64_t indexed_messages = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i)
    {
        const RecordAt& index = *groups[detail::opcode::chunk_index][i];
        detail::Decoder fields(index.content, index.length, index.opcode);
        const uint64_t start_time = fields.u64("message_start_time");
        const uint64_t end_time = fields.u64("message_end_time");
        ASSERT_EQ(fields.u64("chunk_start_offset"), chunks[i]->offset);
        EXPECT_EQ(fields.u64("chunk_length"), chunks[i]->end() - chunks[i]->offset);
        const std::map<uint16_t, uint64_t> message_indexes = offsets_map(fields);
        const uint64_t message_index_length = fields.u64("message_index_length");
        const std::string compression = fields.string("compression");
        const uint64_t compressed_size = fields.u64("compressed_size");
        const uint64_t uncompressed_size = fields.u64("uncompressed_size");

        const detail::ChunkRecord chunk = detail::parse_chunk(chunks[i]->content, chunks[i]->length);
        EXPECT_EQ(chunk.header.message_start_time, start_time);
        EXPECT_EQ(chunk.header.message_end_time, end_time);
        EXPECT_EQ(chunk.header.compression, compression_record_name(GetParam()));
        EXPECT_EQ(compression, chunk.header.compression);
        EXPECT_EQ(compressed_size, chunk.records_size);
        EXPECT_EQ(uncompressed_size, chunk.header.uncompressed_size);
        Bytes records;
        ASSERT_EQ(detail::decompress(GetParam(), chunk.records, chunk.records_size, uncompressed_size, records), "");
        EXPECT_NE(chunk.header.uncompressed_crc, 0u);
        EXPECT_EQ(chunk.header.uncompressed_crc, detail::crc32(records.data(), records.size()));

        // Each message index points at the chunk's messages on its channel.
        uint64_t index_bytes = 0;
        for (const auto& [channel, offset] : message_indexes)
        {
            ASSERT_EQ(at.count(offset), 1u);
            const RecordAt& record = *at[offset];
            ASSERT_EQ(record.opcode, detail::opcode::message_index);
            EXPECT_EQ(offset, chunks[i]->end() + index_bytes);
            index_bytes += record.end() - record.offset;
            detail::Decoder entries(record.content, record.length, record.opcode);
            EXPECT_EQ(entries.u16("channel_id"), channel);
            for (uint32_t left = entries.length32("records"); left > 0; left -= 16, ++indexed_messages)
            {
                const uint64_t log_time = entries.u64("log_time");
                const uint64_t message_offset = entries.u64("offset");
                const std::vector<RecordAt> message = records_in(records.data(), records.size(), message_offset);
                ASSERT_FALSE(message.empty());
                ASSERT_EQ(message.front().opcode, detail::opcode::message);
                const Message found = detail::parse_message(message.front().content, message.front().length);
                EXPECT_EQ(found.channel_id, channel);
                EXPECT_EQ(found.log_time, log_time);
                EXPECT_GE(log_time, start_time);
                EXPECT_LE(log_time, end_time);
            }
        }
        EXPECT_EQ(index_bytes, message_index_length);
    }
    EXPECT_EQ(indexed_messages, 300u);
}

INSTANTIATE_TEST_SUITE_P(Compressions, McapEachCompression,
                         ::testing::Values(Compression::none, Compression::zstd, Compression::lz4),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

class McapPacking : public McapFileTest, public ::testing::WithParamInterface<Compression>
{
};

// Chunks packed on threads while the writer goes on reach the file in the
// order they were closed, each as the writer's caller packs it: the file
// is the same byte for byte, and every payload that write_taking() took
// comes back. Meanwhile bytes_due() counts what is being packed, and
// close_chunk() and finish() leave nothing out of the file.
TEST_P(McapPacking, ThreadsWriteTheFileByteForByteAsTheCallerDoes)
{
    const auto write = [&](const std::string& name, unsigned threads) {
        const std::string file = path(name);
        WriterOptions options;
        options.compression = GetParam();
        options.chunk_size = 16 * 1024;
        options.packing_threads = threads;
        std::mutex mutex;
        std::size_t given_back = 0;
        McapWriter writer(file, options);
        writer.give_back_payloads([&](std::vector<Bytes>& payloads) {
            std::lock_guard<std::mutex> lock(mutex);
            given_back += payloads.size();
        });
        writer.add_channel(0, "/a", "cdr");
        writer.add_channel(0, "/b", "cdr");
        for (uint32_t i = 0; i < 3000; ++i)
        {
            // Now and then a message larger than a chunk, and one of zeros.
            const std::size_t size = i % 500 == 0 ? 100000 : i % 300;
            Message message{uint16_t(i % 2), i, 1000 + i, 990 + i, i % 700 == 0 ? Bytes(size, 0) : payload(size, i)};
            if (threads == 0)
            {
                writer.write(message);
            }
            else
            {
                writer.write_taking(message);
            }
            EXPECT_GE(writer.bytes_due(), writer.bytes_written());
            EXPECT_EQ(writer.bytes_written(), std::filesystem::file_size(file)) << "message " << i;
            if (i == 1500)
            {
                writer.close_chunk();
                EXPECT_EQ(writer.bytes_due(), std::filesystem::file_size(file));
            }
        }
        writer.finish();
        EXPECT_EQ(writer.bytes_due(), std::filesystem::file_size(file));
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(given_back, 3000u) << threads << " thread(s)";
        return file_bytes(file);
    };
    const Bytes by_the_caller = write("caller.mcap", 0);
    EXPECT_TRUE(read_mcap_bytes(by_the_caller.data(), by_the_caller.size(), {}).complete);
    for (const unsigned threads : {1u, 3u})
    {
        EXPECT_EQ(write("threads-" + std::to_string(threads) + ".mcap", threads), by_the_caller)
            << threads << " thread(s)";
    }
}

INSTANTIATE_TEST_SUITE_P(Compressions, McapPacking, ::testing::Values(Compression::none, Compression::zstd, Compression::lz4),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

TEST_F(McapFileTest, ClosesAChunkOnceItReachesTheChunkSize)
{
    const std::string file = path("chunks.mcap");
    WriterOptions options;
    options.compression = Compression::lz4;
    // Messages of 100 bytes take 131 bytes each: the eighth fills a chunk.
    options.chunk_size = 1000;
    McapWriter writer(file, options);
    writer.add_channel(0, "/a", "cdr");
    uint64_t written = writer.bytes_written();
    for (uint32_t i = 1; i <= 80; ++i)
    {
        writer.write({0, i, i, i, payload(100, i)});
        EXPECT_EQ(writer.bytes_written() > written, i % 8 == 0) << "message " << i;
        EXPECT_EQ(writer.message_count(), i);
        written = writer.bytes_written();
    }
    writer.finish();
    const ReadSummary summary = read_mcap_bytes(file_bytes(file).data(), written, {});
    EXPECT_EQ(summary.chunks, 10u);
    EXPECT_EQ(summary.messages, 80u);
}

TEST_F(McapFileTest, TheDestructorFinishesTheFile)
{
    const std::string file = path("unfinished.mcap");
    {
        McapWriter writer(file, WriterOptions{});
        writer.add_channel(0, "/a", "cdr");
        writer.write({0, 1, 10, 10, payload(10, 1)});
    }
    const ReadSummary summary = McapReader(file).read({});
    EXPECT_TRUE(summary.complete) << summary.incomplete_reason;
    EXPECT_EQ(summary.messages, 1u);
}

TEST_F(McapFileTest, NothingIsWrittenAfterFinish)
{
    const std::string file = path("finished.mcap");
    McapWriter writer(file, WriterOptions{});
    writer.add_channel(0, "/a", "cdr");
    writer.finish();
    const std::vector<std::function<void()>> writes{
        [&] { writer.write({0, 1, 10, 10, {}}); },
        [&] { writer.add_schema("s", "omgidl", ""); },
        [&] { writer.add_metadata("m", {}); },
    };
    for (const auto& write : writes)
    {
        EXPECT_THROW(write(), McapError);
    }
    EXPECT_TRUE(McapReader(file).read({}).complete);
}

struct TruncationCase
{
    const char* what;
    Compression compression;
    uint32_t chunks;
    uint32_t messages_per_chunk;
    std::size_t payload_size;
    /// Every how many bytes the file is cut (1: at every byte).
    std::size_t stride;
};

TEST_F(McapFileTest, ReadsACutOffFileUpToItsLastWholeRecord)
{
    const TruncationCase cases[] = {
        {"a small file, cut at every byte", Compression::zstd, 4, 3, 20, 1},
        {"a larger file, cut at a sample of bytes", Compression::lz4, 40, 50, 1000, 4999},
    };
    for (const TruncationCase& each : cases)
    {
        SCOPED_TRACE(each.what);
        const std::string file = path("cut.mcap");
        std::vector<Message> messages;
        {
            WriterOptions options;
            options.compression = each.compression;
            options.chunk_size = uint64_t(1) << 30;
            options.overwrite = true;
            McapWriter writer(file, options);
            writer.add_schema("s", "omgidl", "struct S {};");
            writer.add_channel(1, "/a", "cdr", {{"k", "v"}});
            writer.add_channel(0, "/b", "cdr");
            writer.add_metadata("run", {{"robot", "r1"}});
            for (uint32_t chunk = 0; chunk < each.chunks; ++chunk)
            {
                for (uint32_t i = 0; i < each.messages_per_chunk; ++i)
                {
                    const uint32_t n = uint32_t(messages.size());
                    messages.push_back({uint16_t(n % 2), n, 100 + n, 50 + n, payload(each.payload_size, n)});
                    writer.write(messages.back());
                }
                writer.close_chunk();
            }
        }
        const Bytes bytes = file_bytes(file);
        const std::vector<RecordAt> records = records_of(bytes);
        std::set<uint64_t> cuts;
        for (uint64_t cut = 1; cut < bytes.size(); cut += each.stride)
        {
            cuts.insert(cut);
        }
        for (const RecordAt& record : records)
        {
            for (const uint64_t near : {record.offset - 1, record.offset, record.offset + 1, record.offset + 9})
            {
                cuts.insert(near);
            }
        }
        for (const uint64_t cut : cuts)
        {
            SCOPED_TRACE("cut at byte " + std::to_string(cut));
            std::size_t whole_chunks = 0;
            const RecordAt* cut_record = nullptr;
            for (const RecordAt& record : records)
            {
                whole_chunks += record.opcode == detail::opcode::chunk && record.end() <= cut;
                if (record.offset < cut && cut < record.end())
                {
                    cut_record = &record;
                }
            }
            Recording read;
            ReadSummary summary;
            ASSERT_NO_THROW(summary = read_mcap_bytes(bytes.data(), cut, read.visitor()));
            EXPECT_FALSE(summary.complete);
            EXPECT_EQ(summary.file_size, cut);
            EXPECT_NE(summary.incomplete_reason.find("the file ends at byte " + std::to_string(cut)), std::string::npos)
                << summary.incomplete_reason;
            if (cut_record)
            {
                EXPECT_NE(summary.incomplete_reason.find("starts at byte " + std::to_string(cut_record->offset)),
                          std::string::npos)
                    << summary.incomplete_reason;
            }
            EXPECT_EQ(summary.chunks, whole_chunks);
            expect_messages(read.messages, messages, whole_chunks * each.messages_per_chunk);
            EXPECT_EQ(read.schemas.size(), cut >= records[1].end() ? 1u : 0u);
        }
        Recording read;
        EXPECT_TRUE(read_mcap_bytes(bytes.data(), bytes.size(), read.visitor()).complete);
        EXPECT_EQ(read.messages.size(), messages.size());
    }
}

/// Byte-level pieces of the files a test makes by hand.
struct FileParts
{
    Bytes bytes{std::begin(detail::mcap_magic), std::end(detail::mcap_magic)};

    FileParts() { detail::append_header(bytes, {"", "hand"}); }
    uint64_t size() const { return bytes.size(); }
    FileParts& schema(uint16_t id)
    {
        detail::append_schema(bytes, {id, "s" + std::to_string(id), "omgidl", "struct S {};"});
        return *this;
    }
    FileParts& channel(uint16_t id, uint16_t schema_id)
    {
        detail::append_channel(bytes, {id, schema_id, "/t" + std::to_string(id), "cdr", {}});
        return *this;
    }
    FileParts& message(uint16_t channel_id, uint32_t sequence)
    {
        detail::append_message(bytes, {channel_id, sequence, sequence, sequence, payload(8, sequence)});
        return *this;
    }
    FileParts& record(uint8_t opcode, const Bytes& content)
    {
        detail::Encoder(bytes).u8(opcode).u64(content.size()).raw(content.data(), content.size());
        return *this;
    }
    /// A chunk of the records `inside` holds, with their CRC, and their
    /// size unless `size` is given; a compression this library does not
    /// know stores them uncompressed.
    FileParts& chunk(const std::string& compression, const FileParts& inside, std::optional<uint64_t> size = {})
    {
        const Bytes records(inside.bytes.begin() + std::ptrdiff_t(inside.start_), inside.bytes.end());
        const Compression packing = detail::compression_of_record(compression).value_or(Compression::none);
        detail::ChunkCompressor compressor(packing);
        Bytes frame;
        const auto [compressed, compressed_size] = compressor.compress(records.data(), records.size(), frame);
        detail::ChunkHeader header;
        header.uncompressed_size = size.value_or(records.size());
        header.uncompressed_crc = detail::crc32(records.data(), records.size());
        header.compression = compression;
        detail::append_chunk(bytes, header, compressed, compressed_size);
        return *this;
    }
    /// Records only, for a chunk's insides.
    static FileParts records()
    {
        FileParts parts;
        parts.start_ = parts.bytes.size();
        return parts;
    }
    FileParts& end()
    {
        detail::append_data_end(bytes, 0);
        detail::append_footer(bytes, 0, 0, {});
        bytes.insert(bytes.end(), std::begin(detail::mcap_magic), std::end(detail::mcap_magic));
        return *this;
    }

private:
    std::size_t start_ = 0;
};

TEST_F(McapFileTest, ReadsWhatOtherWritersMayWrite)
{
    Bytes trailing_field;
    detail::append_channel(trailing_field, {1, 1, "/one", "cdr", {{"k", "v"}}});
    // A field that a later version appends: skipped by a reader of this one.
    trailing_field.insert(trailing_field.end(), {0xAA, 0xBB, 0xCC});
    trailing_field[1] += 3;

    FileParts file;
    file.schema(0).schema(1);
    file.bytes.insert(file.bytes.end(), trailing_field.begin(), trailing_field.end());
    file.record(0x80, payload(13, 1)).message(1, 1);
    // The same channel again, as a writer may repeat it.
    file.bytes.insert(file.bytes.end(), trailing_field.begin(), trailing_field.end());
    FileParts first = FileParts::records();
    first.schema(2).channel(2, 2).record(0x81, payload(5, 2)).message(2, 2).message(1, 3);
    file.chunk("", first);
    file.record(detail::opcode::attachment, payload(40, 3));
    detail::append_metadata(file.bytes, {"run", {{"robot", "r2"}}});
    FileParts second = FileParts::records();
    second.message(2, 4).channel(3, 0).message(3, 5);
    file.chunk("lz4", second);
    file.end();

    Recording read;
    const ReadSummary summary = read_mcap_bytes(file.bytes.data(), file.bytes.size(), read.visitor());
    EXPECT_TRUE(summary.complete) << summary.incomplete_reason;
    EXPECT_EQ(summary.chunks, 2u);
    EXPECT_EQ(summary.compression, "mixed");
    ASSERT_EQ(read.schemas.size(), 2u) << "schema 0 is ignored, each other one given once";
    EXPECT_EQ(read.schemas[0].id, 1u);
    EXPECT_EQ(read.schemas[1].id, 2u);
    ASSERT_EQ(read.channels.size(), 3u);
    EXPECT_EQ(read.channels[0].metadata, (Metadata{{"k", "v"}}));
    EXPECT_EQ(read.channels[2].schema_id, 0u);
    std::vector<uint32_t> sequences;
    for (const Message& message : read.messages)
    {
        sequences.push_back(message.sequence);
    }
    EXPECT_EQ(sequences, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(summary.messages, 5u);
    EXPECT_EQ(read.metadata.size(), 1u);
}

struct BadFile
{
    const char* what;
    std::function<Bytes()> make;
    /// Where the error says the fault is, and words of what it was.
    uint64_t offset;
    std::string words;
};

TEST_F(McapFileTest, NamesTheByteOffsetOfWhatIsWrong)
{
    // One valid file, uncompressed, to spoil.
    const std::string file = path("valid.mcap");
    {
        WriterOptions options;
        options.compression = Compression::none;
        McapWriter writer(file, options);
        writer.add_schema("s", "omgidl", "struct S {};");
        writer.add_channel(1, "/a", "cdr");
        for (uint32_t i = 0; i < 3; ++i)
        {
            writer.write({0, i, i, i, payload(16, i)});
        }
    }
    const Bytes valid = file_bytes(file);
    const std::vector<RecordAt> records = records_of(valid);
    const auto is_chunk = [](const RecordAt& record) { return record.opcode == detail::opcode::chunk; };
    const RecordAt chunk = *std::find_if(records.begin(), records.end(), is_chunk);
    const uint32_t chunk_crc = detail::parse_chunk(chunk.content, chunk.length).header.uncompressed_crc;
    const auto patched = [&](uint64_t at, uint64_t value, std::size_t width) {
        Bytes bytes = valid;
        for (std::size_t i = 0; i < width; ++i)
        {
            bytes[at + i] = uint8_t(value >> (8 * i));
        }
        return bytes;
    };
    const uint64_t chunk_fields = chunk.offset + detail::record_prefix_size;
    const FileParts defined = std::move(FileParts().schema(1).channel(1, 1));
    const auto with_chunk = [&](const std::string& compression, const FileParts& inside,
                                std::optional<uint64_t> size = {}) {
        FileParts parts = defined;
        return parts.chunk(compression, inside, size).end().bytes;
    };
    const uint64_t hand_chunk = defined.size();

    const BadFile cases[] = {
        {"a wrong magic", [&] { return patched(1, 'X', 1); }, 0, "magic"},
        {"garbage", [] { return payload(100, 7); }, 0, "magic"},
        {"an empty file", [] { return Bytes{}; }, 0, "empty"},
        {"a first record that is no Header",
         [] {
             FileParts parts;
             Bytes bytes(parts.bytes.begin(), parts.bytes.begin() + 8);
             detail::append_channel(bytes, {1, 0, "/a", "cdr", {}});
             return bytes;
         },
         8, "not the Header"},
        {"a record that claims 2^62 bytes",
         [&] {
             Bytes bytes(valid.begin(), valid.begin() + std::ptrdiff_t(records[1].offset));
             detail::Encoder(bytes).u8(detail::opcode::message).u64(uint64_t(1) << 62).raw(valid.data(), 64);
             return bytes;
         },
         records[1].offset, "4611686018427387904 bytes"},
        {"a chunk that claims 4 GiB uncompressed", [&] { return patched(chunk_fields + 16, uint64_t(4) << 30, 8); },
         chunk.offset, "uncompressed_size of 4294967296"},
        {"a chunk whose CRC does not match", [&] { return patched(chunk_fields + 24, chunk_crc ^ 1, 4); },
         chunk.offset, "CRC32"},
        {"a chunk of a compression no one knows",
         [&] { return with_chunk("brotli", FileParts::records().message(1, 1)); }, hand_chunk, "\"brotli\""},
        {"a zstd chunk that decompresses to a size it does not claim",
         [&] { return with_chunk("zstd", FileParts::records().message(1, 1), 20); }, hand_chunk, "decompress"},
        {"a chunk whose records are not zstd",
         [&] {
             FileParts parts = defined;
             detail::ChunkHeader header;
             header.uncompressed_size = 100;
             header.compression = "zstd";
             const Bytes junk = payload(50, 3);
             detail::append_chunk(parts.bytes, header, junk.data(), junk.size());
             return parts.end().bytes;
         },
         hand_chunk, "not zstd frames"},
        {"a message on a channel never defined",
         [&] { return with_chunk("", FileParts::records().message(1, 1).message(9, 2)); },
         detail::message_record_overhead + 8,
         " of the records of the Chunk at byte " + std::to_string(hand_chunk) + ": a Message on channel 9"},
        {"a chunk inside a chunk",
         [&] { return with_chunk("", FileParts::records().chunk("", FileParts::records().message(1, 1))); },
         0, " of the records of the Chunk at byte " + std::to_string(hand_chunk) + ": a Chunk record inside a Chunk"},
        {"a Data End inside a chunk, which would end the data section early",
         [&] { return with_chunk("", FileParts::records().record(detail::opcode::data_end, {0, 0, 0, 0})); }, 0,
         "a Data End record inside a Chunk, where only Schema, Channel and Message records belong"},
        {"a channel on a schema never defined", [] { return FileParts().schema(1).channel(1, 5).end().bytes; },
         FileParts().schema(1).size(), "schema 5"},
        {"a string longer than its record",
         [] {
             FileParts parts;
             parts.record(detail::opcode::schema, {1, 0, 0xE8, 0x03, 0, 0, 'a', 'b'});
             return parts.end().bytes;
         },
         FileParts().size() + detail::record_prefix_size + 2, "claims 1000 bytes"},
        {"bytes after the closing magic",
         [&] {
             Bytes bytes = valid;
             bytes.push_back('x');
             return bytes;
         },
         valid.size(), "1 byte follows the closing magic"},
    };
    for (const BadFile& each : cases)
    {
        const Bytes bytes = each.make();
        const std::string where = "bad.mcap at byte " + std::to_string(each.offset);
        try
        {
            read_mcap_bytes(bytes.data(), bytes.size(), Recording().visitor(), "bad.mcap");
            ADD_FAILURE() << each.what << ": read without an error";
        }
        catch (const McapError& error)
        {
            const std::string message = error.what();
            EXPECT_EQ(message.rfind(where, 0), 0u) << each.what << ": " << message;
            EXPECT_NE(message.find(each.words), std::string::npos) << each.what << ": " << message;
        }
    }
}

TEST_F(McapFileTest, ReaderNamesAFileItCannotOpen)
{
    const std::string missing = path("missing.mcap");
    try
    {
        McapReader reader(missing);
        ADD_FAILURE() << "opened a file that does not exist";
    }
    catch (const McapError& error)
    {
        EXPECT_NE(std::string(error.what()).find(missing + ": No such file or directory"), std::string::npos)
            << error.what();
    }
}

struct CreateCase
{
    const char* what;
    std::string path;
    /// What stands at the path first: nothing (""), a "file" or a "link" to a
    /// file of earlier contents, a file a writer "holds", a "fifo".
    std::string before;
    bool overwrite;
    /// What the error says; "" when the file is made.
    const char* error;
};

TEST_F(McapFileTest, CreatesOnlyWhatItMay)
{
    const std::string earlier = "earlier contents";
    const CreateCase cases[] = {
        {"an existing file", path("existing.mcap"), "file", false, ": the file exists"},
        {"an existing file to overwrite", path("replaced.mcap"), "file", true, ""},
        {"a link to overwrite: the link is replaced, not its target", path("link.mcap"), "link", true, ""},
        {"a link without overwrite", path("kept-link.mcap"), "link", false, ": the file exists"},
        {"a file another writer holds", path("held.mcap"), "held", true,
         ": it is being written (another writer holds its lock)"},
        {"a folder that does not exist", path("no/such/folder.mcap"), "", false, ": No such file or directory"},
        {"a device, never opened", "/dev/full", "", true, ": it is a character device, not a file"},
        {"a FIFO, never opened", path("fifo.mcap"), "fifo", true, ": it is a FIFO, not a file"},
    };
    for (const CreateCase& each : cases)
    {
        SCOPED_TRACE(each.what);
        // Where the earlier contents are, if any.
        std::string earlier_at;
        std::optional<McapWriter> holder;
        if (each.before == "file")
        {
            earlier_at = each.path;
            std::ofstream(earlier_at) << earlier;
        }
        else if (each.before == "link")
        {
            earlier_at = each.path + ".target";
            std::ofstream(earlier_at) << earlier;
            std::filesystem::create_symlink(earlier_at, each.path);
        }
        else if (each.before == "held")
        {
            holder.emplace(each.path, WriterOptions{});
        }
        else if (each.before == "fifo")
        {
            ASSERT_EQ(::mkfifo(each.path.c_str(), 0644), 0);
        }
        WriterOptions options;
        options.overwrite = each.overwrite;
        try
        {
            McapWriter writer(each.path, options);
            writer.finish();
            EXPECT_STREQ(each.error, "");
            EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(each.path)));
            EXPECT_TRUE(McapReader(each.path).read({}).complete);
        }
        catch (const McapError& error)
        {
            const std::string message = error.what();
            EXPECT_NE(message.find(each.path + each.error), std::string::npos) << message;
            EXPECT_STRNE(each.error, "");
        }
        if (!earlier_at.empty() && (each.before == "link" || *each.error != '\0'))
        {
            const Bytes left = file_bytes(earlier_at);
            EXPECT_EQ(std::string(left.begin(), left.end()), earlier);
        }
        if (holder)
        {
            holder->finish();
            EXPECT_TRUE(McapReader(each.path).read({}).complete) << "the holder's file was harmed";
        }
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_))
        {
            EXPECT_EQ(entry.path().string().find(".creating"), std::string::npos) << entry.path() << " was left";
        }
    }
}

TEST_F(McapFileTest, ReadsOnlyTheLengthItIsGiven)
{
    const std::string file = path("length.mcap");
    {
        McapWriter writer(file, WriterOptions{});
        writer.add_schema("s", "omgidl", "struct S {};");
        writer.add_channel(1, "/a", "cdr");
        for (uint32_t i = 0; i < 20; ++i)
        {
            writer.write({0, i, i, i, payload(100, i)});
            if (i % 10 == 9)
            {
                writer.close_chunk();
            }
        }
    }
    const Bytes bytes = file_bytes(file);
    std::vector<uint64_t> chunks;
    for (const RecordAt& record : records_of(bytes))
    {
        if (record.opcode == detail::opcode::chunk)
        {
            chunks.push_back(record.offset);
        }
    }
    ASSERT_EQ(chunks.size(), 2u);
    McapReader reader(file);
    EXPECT_TRUE(reader.read({}, bytes.size()).complete);
    // Inside the second chunk: as if the file ended there.
    const uint64_t cut = chunks[1] + 20;
    const ReadSummary part = reader.read({}, cut);
    EXPECT_FALSE(part.complete);
    EXPECT_EQ(part.file_size, cut);
    EXPECT_EQ(part.messages, 10u);
    EXPECT_NE(part.incomplete_reason.find("the file ends at byte " + std::to_string(cut)), std::string::npos)
        << part.incomplete_reason;
}

/// Fills a small tmpfs in a mount namespace of a child process of its own;
/// returns "" or what went wrong, "skip: ..." where no namespace can be made.
std::string fill_a_small_disk(const std::string& folder)
{
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    {
        return std::string("skip: no mount namespace here (") + std::strerror(errno) + ")";
    }
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=256k") != 0)
    {
        return std::string("skip: no tmpfs can be mounted here (") + std::strerror(errno) + ")";
    }
    const std::string file = folder + "/full.mcap";
    WriterOptions options;
    options.compression = Compression::none;
    options.chunk_size = 16 * 1024;
    McapWriter writer(file, options);
    writer.add_channel(0, "/a", "cdr");
    std::vector<Message> messages;
    std::string failure;
    while (failure.empty() && messages.size() < 10000)
    {
        messages.push_back({0, uint32_t(messages.size()), messages.size(), messages.size(), payload(1000, 1)});
        try
        {
            writer.write(messages.back());
        }
        catch (const McapError& error)
        {
            failure = error.what();
        }
    }
    if (failure.find("cannot write " + file + " at byte ") != 0 ||
        failure.find(": No space left on device") == std::string::npos)
    {
        return "the write that filled the disk said: \"" + failure + "\"";
    }
    if (writer.bytes_written() != std::filesystem::file_size(file))
    {
        return "the file holds " + std::to_string(std::filesystem::file_size(file)) + " bytes, bytes_written() says " +
               std::to_string(writer.bytes_written());
    }
    try
    {
        writer.write(messages.front());
        return "a write after the failure went through";
    }
    catch (const McapError&)
    {
    }
    Recording read;
    const ReadSummary summary = McapReader(file).read(read.visitor());
    // 1031-byte message records: 16 fill a chunk.
    if (summary.complete || summary.incomplete_reason.find("without a Footer") == std::string::npos ||
        summary.chunks == 0 || read.messages.size() != summary.chunks * 16)
    {
        return "the full file reads as: " + summary.incomplete_reason + ", " + std::to_string(summary.chunks) +
               " chunks, " + std::to_string(read.messages.size()) + " messages";
    }
    for (std::size_t i = 0; i < read.messages.size(); ++i)
    {
        if (!(read.messages[i] == messages[i]))
        {
            return "message " + std::to_string(i) + " of the full file differs";
        }
    }
    return "";
}

TEST_F(McapFileTest, AFullDiskLeavesWhatWasWrittenReadable)
{
    int result[2];
    ASSERT_EQ(::pipe(result), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        ::close(result[0]);
        std::string outcome;
        try
        {
            outcome = fill_a_small_disk(dir_);
        }
        catch (const std::exception& error)
        {
            outcome = std::string("it threw: ") + error.what();
        }
        (void)!::write(result[1], outcome.data(), outcome.size());
        ::_exit(0);
    }
    ::close(result[1]);
    std::string outcome;
    char buffer[256];
    for (ssize_t got; (got = ::read(result[0], buffer, sizeof buffer)) > 0;)
    {
        outcome.append(buffer, std::size_t(got));
    }
    ::close(result[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (outcome.rfind("skip: ", 0) == 0)
    {
        GTEST_SKIP() << outcome.substr(6);
    }
    EXPECT_EQ(outcome, "");
}

TEST(McapCrc32, IsTheCrcOfZlibInAnyPieces)
{
    const std::string text = "123456789";
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    EXPECT_EQ(detail::crc32(bytes, text.size()), 0xCBF43926u);
    EXPECT_EQ(detail::crc32(bytes, 0), 0u);
    const Bytes long_text = payload(1000, 3);
    for (const std::size_t split : {std::size_t(0), std::size_t(1), std::size_t(7), std::size_t(500), std::size_t(999)})
    {
        detail::Crc32 crc;
        crc.update(long_text.data(), split);
        crc.update(long_text.data() + split, long_text.size() - split);
        EXPECT_EQ(crc.value(), detail::crc32(long_text.data(), long_text.size())) << "split at " << split;
    }
}

// The library's folding CRC takes different paths by length and alignment
// (byte steps, 16-byte folds, 64- and 256-byte blocks): each against a
// bit-at-a-time CRC of the same bytes.
TEST(McapCrc32, MatchesABitwiseCrcAtEveryLengthAndAlignment)
{
    const auto bitwise = [](const uint8_t* bytes, std::size_t length) {
        uint32_t crc = 0xFFFFFFFFu;
        for (std::size_t index = 0; index < length; ++index)
        {
            crc ^= bytes[index];
            for (int bit = 0; bit < 8; ++bit)
            {
                crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
            }
        }
        return crc ^ 0xFFFFFFFFu;
    };
    Bytes bytes(70000);
    uint32_t state = 7;
    for (uint8_t& byte : bytes)
    {
        state = state * 1103515245u + 12345u;
        byte = uint8_t(state >> 24);
    }
    std::vector<std::size_t> lengths;
    for (std::size_t length = 1; length <= 300; ++length)
    {
        lengths.push_back(length);
    }
    for (const std::size_t length : {511, 512, 1023, 4096, 65536, 65537, 69000})
    {
        lengths.push_back(length);
    }
    for (const std::size_t start : {0, 1, 3, 8, 15})
    {
        for (const std::size_t length : lengths)
        {
            ASSERT_EQ(detail::crc32(bytes.data() + start, length), bitwise(bytes.data() + start, length))
                << length << " bytes from " << start;
        }
    }
}

TEST(McapCompression, NamesTheCompressionsItKnows)
{
    const std::pair<const char*, std::optional<Compression>> names[] = {
        {"none", Compression::none}, {"zstd", Compression::zstd}, {"lz4", Compression::lz4},
        {"", std::nullopt},          {"ZSTD", std::nullopt},      {"brotli", std::nullopt},
    };
    for (const auto& [name, compression] : names)
    {
        EXPECT_EQ(compression_named(name), compression) << name;
    }
    EXPECT_STREQ(compression_record_name(Compression::none), "");
    EXPECT_STREQ(compression_record_name(Compression::zstd), "zstd");
    EXPECT_STREQ(compression_record_name(Compression::lz4), "lz4");
}

}  // namespace
