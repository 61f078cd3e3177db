#include "wire/WireMessage.h"

#include <cstring>

namespace moxel::detail {
namespace {

constexpr std::size_t encapsulation_size = 4;

constexpr const char* field_names[text_field_count] = {"source", "dest", "type", "aux1", "aux2"};

std::string hex_byte(uint8_t value)
{
    constexpr const char* digits = "0123456789abcdef";
    return {digits[value >> 4], digits[value & 0xF]};
}

const char* encapsulation_name(uint8_t identifier)
{
    switch (identifier)
    {
    case 0x02:
    case 0x03:
        return "PL_CDR, parameter lists of XCDR1";
    case 0x08:
    case 0x09:
        return "D_CDR2, delimited XCDR2 of an appendable type";
    case 0x0a:
    case 0x0b:
        return "PL_CDR2, parameter lists of XCDR2";
    default:
        return "no encapsulation that DDS defines";
    }
}

/// Walks the bytes of one sample, field by field; each step says what is
/// wrong, or "" when the field is there.
class Reader
{
public:
    Reader(const uint8_t* bytes, std::size_t length) : bytes_(bytes), length_(length) {}

    /// What was wrong, once a step returned false.
    std::string fault;

    bool header()
    {
        if (length_ < encapsulation_size)
        {
            return fail("the sample is " + std::to_string(length_) + " bytes long, shorter than its " +
                        std::to_string(encapsulation_size) + "-byte encapsulation header");
        }
        const uint8_t identifier = bytes_[1];
        const bool plain = bytes_[0] == 0 && (identifier <= 0x01 || identifier == 0x06 || identifier == 0x07);
        if (!plain)
        {
            return fail("its encapsulation " + hex_byte(bytes_[0]) + " " + hex_byte(identifier) + " (" +
                        (bytes_[0] == 0 ? encapsulation_name(identifier) : "no encapsulation that DDS defines") +
                        ") is not plain CDR: the wire type is final, written as XCDR1 (00 00, 00 01) or XCDR2 "
                        "(00 06, 00 07)");
        }
        little_endian_ = (identifier & 0x01) != 0;
        offset_ = encapsulation_size;
        return true;
    }

    bool text(const char* field, std::string_view& value)
    {
        uint32_t size = 0;
        if (!length_field(field, size))
        {
            return false;
        }
        if (size == 0)
        {
            return fail(std::string("field ") + field + " is a text of length 0, without even its terminating NUL");
        }
        const char* text = reinterpret_cast<const char*>(bytes_ + offset_);
        if (text[size - 1] != '\0')
        {
            return fail(std::string("field ") + field + " ends without its terminating NUL");
        }
        if (const void* nul = std::memchr(text, '\0', size - 1))
        {
            return fail(std::string("field ") + field + " holds a NUL at position " +
                        std::to_string(static_cast<const char*>(nul) - text) + " of its " +
                        std::to_string(size - 1) + " characters");
        }
        value = std::string_view(text, size - 1);
        offset_ += size;
        return true;
    }

    bool octets(const char* field, const uint8_t*& data, uint32_t& size)
    {
        if (!length_field(field, size))
        {
            return false;
        }
        data = bytes_ + offset_;
        offset_ += size;
        return true;
    }

    bool end()
    {
        const std::size_t trailing = length_ - offset_;
        if (trailing > max_trailing_padding)
        {
            return fail(std::to_string(trailing) + " bytes follow the last field, more than the " +
                        std::to_string(max_trailing_padding) + " bytes of padding a sample may end with");
        }
        return true;
    }

private:
    bool fail(std::string what)
    {
        fault = std::move(what);
        return false;
    }

    // A 4-byte length, aligned to 4 within the body, and room for what it counts.
    bool length_field(const char* field, uint32_t& size)
    {
        const std::size_t aligned = encapsulation_size + ((offset_ - encapsulation_size + 3) & ~std::size_t{3});
        if (aligned > length_ || length_ - aligned < 4)
        {
            return fail(std::string("the sample ends after ") + std::to_string(length_) +
                        " bytes, before the length of field " + field);
        }
        const uint8_t* p = bytes_ + aligned;
        size = little_endian_ ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
                              : uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
        offset_ = aligned + 4;
        if (size > length_ - offset_)
        {
            return fail(std::string("field ") + field + " claims " + std::to_string(size) + " bytes at byte " +
                        std::to_string(aligned) + ", where " + std::to_string(length_ - offset_) + " remain");
        }
        return true;
    }

    const uint8_t* bytes_;
    std::size_t length_;
    std::size_t offset_ = 0;
    bool little_endian_ = false;
};

}  // namespace

std::string read_text_fields(const uint8_t* bytes, std::size_t length, std::size_t count, std::string_view* fields)
{
    Reader reader(bytes, length);
    if (!reader.header())
    {
        return std::move(reader.fault);
    }
    for (std::size_t i = 0; i < count && i < text_field_count; ++i)
    {
        if (!reader.text(field_names[i], fields[i]))
        {
            return std::move(reader.fault);
        }
    }
    return {};
}

std::string read_bus_message(const uint8_t* bytes, std::size_t length, BusMessage& message)
{
    Reader reader(bytes, length);
    std::string_view texts[text_field_count];
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    const bool whole = reader.header() && reader.text(field_names[0], texts[0]) &&
                       reader.text(field_names[1], texts[1]) && reader.text(field_names[2], texts[2]) &&
                       reader.text(field_names[3], texts[3]) && reader.text(field_names[4], texts[4]) &&
                       reader.octets("data", data, size) && reader.end();
    if (!whole)
    {
        return std::move(reader.fault);
    }
    message.source().assign(texts[0]);
    message.dest().assign(texts[1]);
    message.type().assign(texts[2]);
    message.aux1().assign(texts[3]);
    message.aux2().assign(texts[4]);
    message.data().assign(data, data + size);
    return {};
}

}  // namespace moxel::detail
