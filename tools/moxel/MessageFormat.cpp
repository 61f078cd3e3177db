#include "MessageFormat.h"

#include <cctype>

namespace moxel_tool {
namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";

void append_byte_hex(std::string& out, uint8_t byte)
{
    out += hex_digits[byte >> 4];
    out += hex_digits[byte & 0x0F];
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
    {
        return c - '0';
    }
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper >= 'A' && upper <= 'F')
    {
        return upper - 'A' + 10;
    }
    return -1;
}

std::string printable(const std::string& text)
{
    std::string out;
    for (const char c : text)
    {
        const auto byte = static_cast<uint8_t>(c);
        if (byte < 0x20 || byte == 0x7F)
        {
            out += "\\x";
            append_byte_hex(out, byte);
        }
        else
        {
            out += c;
        }
    }
    return out;
}

void append_json_string(std::string& out, const std::string& text)
{
    out += '"';
    for (const char c : text)
    {
        const auto byte = static_cast<uint8_t>(c);
        if (c == '"' || c == '\\')
        {
            out += '\\';
            out += c;
        }
        else if (byte < 0x20 || byte == 0x7F)
        {
            out += "\\u00";
            append_byte_hex(out, byte);
        }
        else
        {
            out += c;
        }
    }
    out += '"';
}

}  // namespace

std::string to_hex(const std::vector<uint8_t>& data)
{
    std::string out;
    out.reserve(data.size() * 2);
    for (const uint8_t byte : data)
    {
        append_byte_hex(out, byte);
    }
    return out;
}

std::optional<std::vector<uint8_t>> from_hex(const std::string& hex)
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

std::string format_text(const Message& message)
{
    std::string out = printable(message.topic) + " from " + printable(message.source) + " to " +
                      printable(message.dest) + " type " + printable(message.type) + ", " +
                      std::to_string(message.data.size()) + " bytes:";
    for (const uint8_t byte : message.data)
    {
        out += ' ';
        append_byte_hex(out, byte);
    }
    return out;
}

std::string format_json(const Message& message)
{
    std::string out = "{\"topic\":";
    append_json_string(out, message.topic);
    const std::pair<const char*, const std::string*> fields[] = {{"source", &message.source}, {"dest", &message.dest},
                                                                 {"type", &message.type},     {"aux1", &message.aux1},
                                                                 {"aux2", &message.aux2}};
    for (const auto& [name, value] : fields)
    {
        out += ",\"";
        out += name;
        out += "\":";
        append_json_string(out, *value);
    }
    out += ",\"data\":\"" + to_hex(message.data) + "\"}";
    return out;
}

}  // namespace moxel_tool
