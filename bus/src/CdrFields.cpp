#include "moxel/detail/CdrFields.h"

#include <cstring>

namespace moxel::detail {
namespace {

constexpr std::size_t encapsulation_size = 4;

uint32_t read_u32(const uint8_t* p, bool little_endian)
{
    if (little_endian)
    {
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
    return uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
}

}  // namespace

bool read_text_fields(const uint8_t* bytes, std::size_t length, std::size_t count, std::string_view* fields)
{
    if (length < encapsulation_size || bytes[0] != 0)
    {
        return false;
    }
    // Representation identifier: 0x0000 CDR_BE, 0x0001 CDR_LE.
    if (bytes[1] > 1)
    {
        return false;
    }
    const bool little_endian = bytes[1] == 1;

    // CDR aligns relative to the first byte after the encapsulation header.
    const uint8_t* body = bytes + encapsulation_size;
    const std::size_t body_length = length - encapsulation_size;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < count; ++i)
    {
        offset = (offset + 3) & ~std::size_t{3};
        if (offset > body_length || body_length - offset < 4)
        {
            return false;
        }
        const uint32_t size = read_u32(body + offset, little_endian);
        offset += 4;
        if (size > body_length - offset)
        {
            return false;
        }
        const char* text = reinterpret_cast<const char*>(body + offset);
        // The length counts the terminating NUL; a zero length is an empty text.
        std::size_t text_size = size;
        if (text_size > 0 && text[text_size - 1] == '\0')
        {
            --text_size;
        }
        fields[i] = std::string_view(text, text_size);
        offset += size;
    }
    return true;
}

}  // namespace moxel::detail
