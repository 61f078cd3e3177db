#include "Json.h"

#include "moxel/Text.h"

#include <cmath>
#include <cstdio>

namespace moxel::base {

std::string json_string(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text)
    {
        const auto byte = static_cast<uint8_t>(c);
        if (c == '"' || c == '\\')
        {
            out += '\\';
            out += c;
        }
        else if (moxel::text::is_control_byte(byte))
        {
            out += "\\u00";
            moxel::text::append_hex(out, byte);
        }
        else
        {
            out += c;
        }
    }
    return out + '"';
}

std::string json_strings(const std::vector<std::string>& texts)
{
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i)
    {
        out += (i == 0 ? "" : ",") + json_string(texts[i]);
    }
    return out + "]";
}

std::string json_number(double value)
{
    if (!std::isfinite(value))
    {
        return "null";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

}  // namespace moxel::base
