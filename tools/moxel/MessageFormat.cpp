#include "MessageFormat.h"

#include "Json.h"

#include "moxel/Text.h"

namespace moxel::tool {
namespace {

using base::json_string;
using moxel::text::escape_control_bytes;

}  // namespace

std::string format_text(const Message& message)
{
    std::string out = escape_control_bytes(message.topic) + " from " + escape_control_bytes(message.source) + " to " +
                      escape_control_bytes(message.dest) + " type " + escape_control_bytes(message.type) + ", " +
                      std::to_string(message.data.size()) + " bytes:";
    for (const uint8_t byte : message.data)
    {
        out += ' ';
        moxel::text::append_hex(out, byte);
    }
    return out;
}

std::string format_json(const Message& message)
{
    std::string out = "{\"topic\":" + json_string(message.topic);
    for (const auto& [name, value] : message.named_texts())
    {
        out += ",\"";
        out += name;
        out += "\":" + json_string(*value);
    }
    out += ",\"data\":\"" + moxel::text::to_hex(message.data) + "\"}";
    return out;
}

}  // namespace moxel::tool
