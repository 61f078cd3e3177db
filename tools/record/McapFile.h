#pragma once

// Reading and writing MCAP files (the open, chunked, indexed container for
// time-stamped pub/sub messages; format version 0): what `moxel record`,
// `play`, `cat` and `info` and the bridge use. Independent of the bus: it
// knows schemas, channels and messages, not topics of a DDS domain.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace moxel::record {

/// A file that cannot be written, or bytes that are not MCAP. The message is
/// one sentence naming the file, and for a bad file the byte offset and what
/// was wrong there.
class McapError : public std::runtime_error
{
public:
    explicit McapError(const std::string& what) : std::runtime_error(what) {}
};

enum class Compression { none, zstd, lz4 };

/// Packing threads for a writer with `compression` on this host: none for
/// uncompressed chunks, else one for every other CPU, at least one and at
/// most four.
unsigned packing_threads_for_this_host(Compression compression);

/// "none", "zstd", "lz4" (as `--compression` takes them); nullopt otherwise.
std::optional<Compression> compression_named(const std::string& name);

/// The name MCAP's chunk records carry: "", "zstd", "lz4".
const char* compression_record_name(Compression compression);

struct Schema
{
    uint16_t id = 0;
    std::string name;
    std::string encoding;  // "omgidl"
    std::string data;      // the schema text
};

struct Channel
{
    uint16_t id = 0;
    uint16_t schema_id = 0;
    std::string topic;
    std::string message_encoding;  // "cdr"
    std::map<std::string, std::string> metadata;
};

struct Message
{
    uint16_t channel_id = 0;
    uint32_t sequence = 0;
    uint64_t log_time = 0;      // nanoseconds since the epoch
    uint64_t publish_time = 0;  // nanoseconds since the epoch
    std::vector<uint8_t> data;
};

inline bool operator==(const Schema& a, const Schema& b)
{
    return a.id == b.id && a.name == b.name && a.encoding == b.encoding && a.data == b.data;
}

inline bool operator==(const Channel& a, const Channel& b)
{
    return a.id == b.id && a.schema_id == b.schema_id && a.topic == b.topic &&
           a.message_encoding == b.message_encoding && a.metadata == b.metadata;
}

inline bool operator==(const Message& a, const Message& b)
{
    return a.channel_id == b.channel_id && a.sequence == b.sequence && a.log_time == b.log_time &&
           a.publish_time == b.publish_time && a.data == b.data;
}

struct WriterOptions
{
    Compression compression = Compression::zstd;
    /// A chunk is closed once its uncompressed records reach this size.
    uint64_t chunk_size = 1024 * 1024;
    /// Threads that pack the closed chunks (their CRC and compression)
    /// while the writer goes on; 0: the writer's caller packs each one in
    /// write(). packing_threads_for_this_host() is what `moxel record` takes.
    unsigned packing_threads = 0;
    /// The Header record's profile and library fields.
    std::string profile;
    std::string library = "moxel";
    /// Replace what has the name instead of refusing it: a regular file
    /// whose lock no other writer holds, or a symbolic link (the link itself,
    /// never what it points to). Anything else is refused either way.
    bool overwrite = false;
};

/// A writer's lock on its file, kept beyond the writer (McapWriter::lock()):
/// while it lives, no McapWriter replaces the file. Closes its descriptor
/// when it goes.
class FileLock
{
public:
    FileLock() = default;
    explicit FileLock(int fd) : fd_(fd) {}
    ~FileLock();
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;

private:
    int fd_ = -1;
};

/// Why a McapWriter would refuse to create `path` as things stand, as the end
/// of a sentence that names it ("the file exists", "it is being written
/// (another writer holds its lock)", "it is a FIFO, not a file"); "" when it
/// would not. The writer decides again when it puts its file in place.
std::string creation_refusal(const std::string& path, bool overwrite);

/// What a recording is written into, one file at a time: McapWriter writes
/// an MCAP file; a test's stand-in keeps what it was given. The members are
/// McapWriter's, with its errors. Not thread-safe: one thread writes.
class RecordSink
{
public:
    virtual ~RecordSink() = default;

    /// Returns the schema's id (1, 2, ...).
    virtual uint16_t add_schema(const std::string& name, const std::string& encoding, const std::string& data) = 0;
    /// Returns the channel's id (0, 1, ...).
    virtual uint16_t add_channel(uint16_t schema_id, const std::string& topic, const std::string& message_encoding,
                                 const std::map<std::string, std::string>& metadata) = 0;
    virtual void add_metadata(const std::string& name, const std::map<std::string, std::string>& metadata) = 0;
    virtual void write(const Message& message) = 0;
    /// As write(), taking `message`'s payload (moved from) instead of a copy.
    virtual void write_taking(Message& message) { write(message); }
    /// Where the payload buffers that write_taking() took go once their
    /// bytes are in a chunk, to be filled again; called from any thread.
    /// Set before the first write.
    virtual void give_back_payloads(std::function<void(std::vector<std::vector<uint8_t>>&)> spent) { (void)spent; }
    virtual void close_chunk() = 0;
    virtual void finish() = 0;
    /// Bytes in the file so far (the open chunk not counted).
    virtual uint64_t bytes_written() const = 0;
    /// What the file will hold once the chunks closed so far are written:
    /// at most bytes_written() and their records' size.
    virtual uint64_t bytes_due() const { return bytes_written(); }
};

/// Writes one MCAP file: header; schemas, channels and metadata; messages in
/// chunks with their message indexes; and on finish() the data end, the
/// summary (schemas, channels, statistics, chunk and metadata indexes), the
/// summary offsets and the footer, every CRC filled in. Not thread-safe: one
/// thread writes.
///
/// A chunk closed by write() at the chunk size is packed (compressed, its
/// CRC taken) on one of the writer's packing threads, if it has any, and
/// written with one write and its message indexes once the chunks before it
/// are; write() waits while two chunks a thread are being packed. Every
/// closed chunk is in the file before close_chunk() and finish() return, so
/// a process killed later loses only the chunk it had open.
///
/// The file is made under a hidden name beside `path` and takes its name
/// once its header is written; it is locked (flock, exclusive) until the
/// writer closes it, so that a second writer of the name is refused, while
/// readers open it as any file.
class McapWriter final : public RecordSink
{
public:
    /// Creates `path`: refused, by McapError naming the path and the reason,
    /// when something has the name, but for what options.overwrite replaces.
    McapWriter(const std::string& path, WriterOptions options);
    /// Finishes the file if finish() was not called (errors are swallowed:
    /// call finish() to see them).
    ~McapWriter() override;

    McapWriter(const McapWriter&) = delete;
    McapWriter& operator=(const McapWriter&) = delete;

    /// Returns the schema's id (1, 2, ...).
    uint16_t add_schema(const std::string& name, const std::string& encoding, const std::string& data) override;
    /// Returns the channel's id (0, 1, ...).
    uint16_t add_channel(uint16_t schema_id, const std::string& topic, const std::string& message_encoding,
                         const std::map<std::string, std::string>& metadata = {}) override;
    /// A Metadata record (written outside chunks, at once).
    void add_metadata(const std::string& name, const std::map<std::string, std::string>& metadata) override;

    /// Adds a message to the open chunk; closes the chunk when it reaches
    /// the chunk size (or before it would pass 1 GiB, the most a chunk
    /// holds). Throws McapError when the file cannot be written (a full
    /// disk): what was written before stays readable, the file ending with
    /// its last whole record, and every later write throws too. A message
    /// of more than 1 GiB, or on a channel never added, is refused.
    void write(const Message& message) override;
    /// As write(), taking the payload: its bytes are copied into the chunk
    /// on a packing thread, not on the caller's.
    void write_taking(Message& message) override;
    void give_back_payloads(std::function<void(std::vector<std::vector<uint8_t>>&)> spent) override;

    /// Closes the open chunk, if it holds anything, and writes it out.
    void close_chunk() override;

    /// Closes the open chunk and writes the summary and footer. Idempotent.
    void finish() override;

    /// Bytes in the file so far (the open chunk and the chunks being packed
    /// not counted).
    uint64_t bytes_written() const override;
    /// bytes_written() and the records of the chunks being packed.
    uint64_t bytes_due() const override;
    /// Messages written so far (the open chunk counted).
    uint64_t message_count() const;

    /// The file's lock, to keep past finish(). Throws McapError once finished.
    FileLock lock() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// What a read found.
struct ReadSummary
{
    /// The file ended with a footer and the closing magic.
    bool complete = false;
    /// Why it is incomplete ("the file ends at byte 81920, inside a Chunk
    /// record of 1048690 bytes that starts at byte 40960"); "" when complete.
    std::string incomplete_reason;
    uint64_t messages = 0;
    uint64_t chunks = 0;
    /// The compression of the chunks ("zstd", "lz4", "" for none; "mixed").
    std::string compression;
    /// The bytes read: the file's size, or the length asked for when less.
    uint64_t file_size = 0;
    /// The visitor's stop() ended the read (incomplete_reason says where).
    bool stopped = false;
};

/// Reads an MCAP file front to back, without needing its summary: a file
/// whose writer was killed is read up to its last whole record (what is
/// after it is reported in ReadSummary, not thrown). Never allocates what a
/// length field claims before checking it against what is there. Throws
/// McapError, naming the offset, for a wrong magic, a record that does not
/// parse, a chunk whose CRC or size does not match, an unknown compression,
/// a message on a channel or a channel on a schema that was never defined.
/// A chunk may hold up to 1 GiB of records; one that claims more, or more
/// than its compressed bytes can expand to, is refused before any memory is
/// taken for it. All the chunks of a file together may decompress to at
/// most decompression_budget(its size): the chunk that would pass it is
/// refused the same way. Inside a chunk only Schema, Channel and Message
/// records may stand (another kind the format defines, a Chunk among them,
/// is refused). The indexes and copies of the summary section are not
/// needed and not read; records of unknown opcodes are passed over.
class McapReader
{
public:
    struct Visitor
    {
        std::function<void(const Schema&)> on_schema;
        std::function<void(const Channel&)> on_channel;
        std::function<void(const std::string& name, const std::map<std::string, std::string>&)> on_metadata;
        /// Messages in file order (within a chunk, in the chunk's order).
        std::function<void(const Message&)> on_message;
        /// Asked as the read goes (before each chunk and every 1,024
        /// records): true ends it at once, with ReadSummary::stopped.
        std::function<bool()> stop;
    };

    /// Opens `path`, a regular file: anything else (a FIFO, a device, a
    /// directory) is refused at once, never waited on. Throws McapError
    /// when it cannot be read.
    explicit McapReader(const std::string& path);
    ~McapReader();

    McapReader(const McapReader&) = delete;
    McapReader& operator=(const McapReader&) = delete;

    /// Reads the file, or its first `length` bytes as if it ended there,
    /// calling the visitor's functions that are set.
    ReadSummary read(const Visitor& visitor, uint64_t length = UINT64_MAX);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// The most that the chunks of a file of `file_size` bytes may decompress to
/// in all: 256 MiB and 2048 times its size. A zstd chunk may stand for 32768
/// times its bytes, so that without such a bound a file of a few hundred KiB
/// makes its reader decompress and walk through tens of GiB.
uint64_t decompression_budget(uint64_t file_size);

/// The same reader over bytes in memory (for the fuzzer and tests); `name`
/// stands for the file in error messages.
ReadSummary read_mcap_bytes(const uint8_t* bytes, std::size_t length, const McapReader::Visitor& visitor,
                            const std::string& name = "the MCAP data");

}  // namespace moxel::record
