#include "Report.h"

namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";

void append_hex_byte(std::string& out, uint8_t byte)
{
    // Upper-case, no leading zero.
    if (byte >= 0x10)
    {
        out += hex_digits[byte >> 4];
    }
    out += hex_digits[byte & 0x0F];
}

}  // namespace

std::string escape_control_bytes(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text)
    {
        const auto byte = static_cast<uint8_t>(c);
        if (byte < 0x20 || byte == 0x7F)
        {
            out += "\\x";
            out += hex_digits[byte >> 4];
            out += hex_digits[byte & 0x0F];
        }
        else
        {
            out += c;
        }
    }
    return out;
}

std::string format_report(const char* kind, const std::string& source, const std::string& dest,
                          const std::string& type, const std::vector<uint8_t>& data)
{
    std::string out;
    out.reserve(64 + source.size() + dest.size() + type.size() + data.size() * 4);
    out += kind;
    out += " received from ";
    out += escape_control_bytes(source);
    out += " to ";
    out += dest;
    out += "\nType: ";
    out += escape_control_bytes(type);
    out += "\nData (";
    out += std::to_string(data.size());
    out += " bytes): ";
    for (std::size_t i = 0; i < data.size(); ++i)
    {
        if (i > 0)
        {
            out += ", ";
        }
        append_hex_byte(out, data[i]);
    }
    out += '\n';
    return out;
}
