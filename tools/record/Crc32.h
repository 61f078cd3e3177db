#pragma once

// The CRC-32 that MCAP's chunk, data and summary checksums use (the one of
// zlib and PNG: reflected polynomial 0xEDB88320, initial and final XOR with
// 0xFFFFFFFF), computed over bytes that may arrive in pieces.

#include <cstddef>
#include <cstdint>

namespace moxel::record::detail {

class Crc32
{
public:
    void update(const uint8_t* bytes, std::size_t length);
    uint32_t value() const { return value_; }

private:
    // The CRC of what came so far, final XOR applied: what the next piece
    // starts from.
    uint32_t value_ = 0;
};

uint32_t crc32(const uint8_t* bytes, std::size_t length);

}  // namespace moxel::record::detail
