#include "Compression.h"

#include <lz4frame.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <thread>

namespace moxel::record {

std::optional<Compression> compression_named(const std::string& name)
{
    for (const Compression compression : {Compression::none, Compression::zstd, Compression::lz4})
    {
        if (name == (compression == Compression::none ? "none" : compression_record_name(compression)))
        {
            return compression;
        }
    }
    return std::nullopt;
}

const char* compression_record_name(Compression compression)
{
    switch (compression)
    {
    case Compression::zstd:
        return "zstd";
    case Compression::lz4:
        return "lz4";
    case Compression::none:
        break;
    }
    return "";
}

unsigned packing_threads_for_this_host(Compression compression)
{
    if (compression == Compression::none)
    {
        return 0;
    }
    return std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
}

uint64_t decompression_budget(uint64_t file_size)
{
    constexpr uint64_t floor = uint64_t(256) << 20;
    constexpr uint64_t times = 2048;
    return floor + std::min(file_size, (std::numeric_limits<uint64_t>::max() - floor) / times) * times;
}

}  // namespace moxel::record

namespace moxel::record::detail {

namespace {

// zstd's fastest regular level. Level 3, its default, packs noisy 16-bit
// sensor readings no tighter (1.30 against 1.27 times) at a fifth of the
// speed (0.26 against 1.2 GB/s a thread), which held a recorder of such
// data to a quarter of a plain subscription's rate at 64 KiB even with four
// packing threads; the service's traffic packs 1.84 times instead of 1.91.
constexpr int zstd_level = 1;

std::string size_mismatch(uint64_t produced, uint64_t expected)
{
    return "they decompress to " + std::to_string(produced) + " bytes, not the " + std::to_string(expected) +
           " its uncompressed_size says";
}

/// The sizes that zstd frames declare, when each declares one, so that a
/// wrong uncompressed_size is caught before the memory for it is taken.
std::optional<uint64_t> declared_zstd_size(const uint8_t* bytes, std::size_t length)
{
    uint64_t total = 0;
    while (length > 0)
    {
        const unsigned long long content = ZSTD_getFrameContentSize(bytes, length);
        const std::size_t frame = ZSTD_findFrameCompressedSize(bytes, length);
        if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR || ZSTD_isError(frame))
        {
            return std::nullopt;
        }
        total += content;
        bytes += frame;
        length -= frame;
    }
    return total;
}

std::string decompress_zstd(const uint8_t* bytes, std::size_t length, uint64_t expected_size, std::vector<uint8_t>& out)
{
    const std::optional<uint64_t> declared = declared_zstd_size(bytes, length);
    if (declared && *declared != expected_size)
    {
        return size_mismatch(*declared, expected_size);
    }
    out.resize(expected_size);
    const std::size_t size = ZSTD_decompress(out.data(), out.size(), bytes, length);
    if (ZSTD_isError(size))
    {
        if (ZSTD_getErrorCode(size) == ZSTD_error_dstSize_tooSmall)
        {
            return "they decompress to more than the " + std::to_string(expected_size) +
                   " bytes its uncompressed_size says";
        }
        return std::string("they are not zstd frames (") + ZSTD_getErrorName(size) + ")";
    }
    return size == expected_size ? "" : size_mismatch(size, expected_size);
}

struct Lz4ContextFree
{
    void operator()(LZ4F_dctx* context) const { LZ4F_freeDecompressionContext(context); }
};

std::string decompress_lz4(const uint8_t* bytes, std::size_t length, uint64_t expected_size, std::vector<uint8_t>& out)
{
    LZ4F_dctx* raw_context = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&raw_context, LZ4F_VERSION)))
    {
        return "LZ4 cannot make a decompression context";
    }
    const std::unique_ptr<LZ4F_dctx, Lz4ContextFree> context(raw_context);
    out.resize(expected_size);
    std::size_t consumed = 0;
    std::size_t produced = 0;
    std::size_t still_expected = 1;  // 0 once a frame has ended
    while (consumed < length)
    {
        // Once the output is full, one spare byte tells frames that hold
        // more from frames that end here.
        uint8_t spare = 0;
        const bool full = produced == out.size();
        uint8_t* destination = full ? &spare : out.data() + produced;
        std::size_t destination_size = full ? 1 : out.size() - produced;
        std::size_t source_size = length - consumed;
        still_expected =
            LZ4F_decompress(context.get(), destination, &destination_size, bytes + consumed, &source_size, nullptr);
        if (LZ4F_isError(still_expected))
        {
            return std::string("they are not LZ4 frames (") + LZ4F_getErrorName(still_expected) + ")";
        }
        if (full && destination_size > 0)
        {
            return "they decompress to more than the " + std::to_string(expected_size) +
                   " bytes its uncompressed_size says";
        }
        consumed += source_size;
        produced += destination_size;
        if (source_size == 0 && destination_size == 0)
        {
            break;
        }
    }
    if (still_expected != 0)
    {
        return "their last LZ4 frame is cut off";
    }
    return produced == expected_size ? "" : size_mismatch(produced, expected_size);
}

}  // namespace

std::optional<Compression> compression_of_record(const std::string& name)
{
    for (const Compression compression : {Compression::none, Compression::zstd, Compression::lz4})
    {
        if (name == compression_record_name(compression))
        {
            return compression;
        }
    }
    return std::nullopt;
}

struct ChunkCompressor::Contexts
{
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> zstd{nullptr, &ZSTD_freeCCtx};
    LZ4F_cctx* lz4 = nullptr;

    ~Contexts()
    {
        if (lz4 != nullptr)
        {
            LZ4F_freeCompressionContext(lz4);
        }
    }
};

ChunkCompressor::ChunkCompressor(Compression compression)
    : compression_(compression), contexts_(std::make_unique<Contexts>())
{
    if (compression == Compression::zstd)
    {
        contexts_->zstd.reset(ZSTD_createCCtx());
        if (!contexts_->zstd)
        {
            throw McapError("zstd cannot make a compression context: out of memory");
        }
    }
    else if (compression == Compression::lz4 &&
             LZ4F_isError(LZ4F_createCompressionContext(&contexts_->lz4, LZ4F_VERSION)))
    {
        throw McapError("lz4 cannot make a compression context: out of memory");
    }
}

ChunkCompressor::~ChunkCompressor() = default;

std::pair<const uint8_t*, std::size_t> ChunkCompressor::compress(const uint8_t* bytes, std::size_t length,
                                                                  std::vector<uint8_t>& frame)
{
    std::size_t size = 0;
    switch (compression_)
    {
    case Compression::none:
        return {bytes, length};
    case Compression::zstd:
        frame.resize(ZSTD_compressBound(length));
        size = ZSTD_compressCCtx(contexts_->zstd.get(), frame.data(), frame.size(), bytes, length, zstd_level);
        if (ZSTD_isError(size))
        {
            throw McapError(std::string("zstd cannot compress a chunk: ") + ZSTD_getErrorName(size));
        }
        break;
    case Compression::lz4:
    {
        LZ4F_preferences_t preferences = LZ4F_INIT_PREFERENCES;
        preferences.frameInfo.contentSize = length;
        frame.resize(LZ4F_compressFrameBound(length, &preferences));
        // One frame through the context: begin, the records, end.
        uint8_t* const out = frame.data();
        const std::size_t capacity = frame.size();
        const auto check = [](std::size_t result) {
            if (LZ4F_isError(result))
            {
                throw McapError(std::string("lz4 cannot compress a chunk: ") + LZ4F_getErrorName(result));
            }
            return result;
        };
        size = check(LZ4F_compressBegin(contexts_->lz4, out, capacity, &preferences));
        size += check(LZ4F_compressUpdate(contexts_->lz4, out + size, capacity - size, bytes, length, nullptr));
        size += check(LZ4F_compressEnd(contexts_->lz4, out + size, capacity - size, nullptr));
        break;
    }
    }
    return {frame.data(), size};
}

uint64_t largest_expansion(Compression compression, uint64_t compressed_size)
{
    switch (compression)
    {
    case Compression::zstd:
        // A run-length block: 4 bytes for up to 128 KiB.
        return compressed_size * 32768;
    case Compression::lz4:
        // A match length grows by 255 per byte.
        return compressed_size * 256 + 65536;
    case Compression::none:
        break;
    }
    return compressed_size;
}

std::string decompress(Compression compression, const uint8_t* bytes, std::size_t length, uint64_t expected_size,
                       std::vector<uint8_t>& out)
{
    switch (compression)
    {
    case Compression::zstd:
        return decompress_zstd(bytes, length, expected_size, out);
    case Compression::lz4:
        return decompress_lz4(bytes, length, expected_size, out);
    case Compression::none:
        break;
    }
    if (length != expected_size)
    {
        return "they hold " + std::to_string(length) + " bytes, not the " + std::to_string(expected_size) +
               " its uncompressed_size says";
    }
    out.assign(bytes, bytes + length);
    return "";
}

}  // namespace moxel::record::detail
