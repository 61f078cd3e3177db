#include "Crc32.h"

#include <array>

namespace moxel::record::detail {

namespace {

// Eight tables, so that eight bytes are folded in per step: every byte of a
// recording passes through here once when it is written and once when read.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables make_tables()
{
    Tables tables{};
    for (uint32_t byte = 0; byte < 256; ++byte)
    {
        uint32_t crc = byte;
        for (int bit = 0; bit < 8; ++bit)
        {
            crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
        tables[0][byte] = crc;
    }
    for (uint32_t byte = 0; byte < 256; ++byte)
    {
        for (std::size_t slice = 1; slice < 8; ++slice)
        {
            const uint32_t previous = tables[slice - 1][byte];
            tables[slice][byte] = (previous >> 8) ^ tables[0][previous & 0xFFu];
        }
    }
    return tables;
}

constexpr Tables tables = make_tables();

uint32_t little_endian_u32(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

}  // namespace

void Crc32::update(const uint8_t* bytes, std::size_t length)
{
    uint32_t crc = state_;
    while (length >= 8)
    {
        const uint32_t low = little_endian_u32(bytes) ^ crc;
        const uint32_t high = little_endian_u32(bytes + 4);
        crc = tables[7][low & 0xFFu] ^ tables[6][(low >> 8) & 0xFFu] ^ tables[5][(low >> 16) & 0xFFu] ^
              tables[4][low >> 24] ^ tables[3][high & 0xFFu] ^ tables[2][(high >> 8) & 0xFFu] ^
              tables[1][(high >> 16) & 0xFFu] ^ tables[0][high >> 24];
        bytes += 8;
        length -= 8;
    }
    while (length-- > 0)
    {
        crc = (crc >> 8) ^ tables[0][(crc ^ *bytes++) & 0xFFu];
    }
    state_ = crc;
}

uint32_t crc32(const uint8_t* bytes, std::size_t length)
{
    Crc32 crc;
    crc.update(bytes, length);
    return crc.value();
}

}  // namespace moxel::record::detail
