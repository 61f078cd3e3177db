#include "moxel/Text.h"

namespace moxel::text {
namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
    {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F')
    {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f')
    {
        return c - 'a' + 10;
    }
    return -1;
}

}  // namespace

void append_hex(std::string& out, uint8_t byte, bool leading_zero)
{
    if (leading_zero || byte >= 0x10)
    {
        out += hex_digits[byte >> 4];
    }
    out += hex_digits[byte & 0x0F];
}

std::string escape_control_bytes(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text)
    {
        const auto byte = static_cast<uint8_t>(c);
        if (is_control_byte(byte))
        {
            out += "\\x";
            append_hex(out, byte);
        }
        else
        {
            out += c;
        }
    }
    return out;
}

std::string to_hex(const std::vector<uint8_t>& bytes)
{
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const uint8_t byte : bytes)
    {
        append_hex(out, byte);
    }
    return out;
}

std::optional<std::vector<uint8_t>> from_hex(std::string_view hex)
{
    if (hex.size() % 2 != 0)
    {
        return std::nullopt;
    }
    std::vector<uint8_t> bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2)
    {
        const int high = hex_value(hex[i]);
        const int low = hex_value(hex[i + 1]);
        if (high < 0 || low < 0)
        {
            return std::nullopt;
        }
        bytes.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return bytes;
}

}  // namespace moxel::text
