#include "RecordingInfo.h"

#include "Json.h"

#include "shared_memory/SharedMemoryRoom.h"

#include <ctime>

namespace moxel::record {
namespace {

using base::json_string;
using moxel::detail::byte_size_text;

std::string utc_text(uint64_t ns)
{
    const auto seconds = static_cast<std::time_t>(ns / 1000000000u);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[48];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + length, sizeof text - length, ".%09lluZ", static_cast<unsigned long long>(ns % 1000000000u));
    return text;
}

std::string seconds_text(uint64_t ns)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(ns) / 1e9);
    return text;
}

std::string map_json(const std::map<std::string, std::string>& map)
{
    std::string out = "{";
    for (const auto& [key, value] : map)
    {
        out += (out.size() > 1 ? "," : "") + json_string(key) + ":" + json_string(value);
    }
    return out + "}";
}

}  // namespace

std::string info_json(const std::string& path, const RecordingInfo& info)
{
    const RecordingContents& contents = info.contents;
    const auto& summary = contents.summary;
    std::string out = "{\"file\":" + json_string(path) + ",\"size\":" + std::to_string(summary.file_size) +
                      ",\"complete\":" + (summary.complete ? "true" : "false") +
                      ",\"incomplete_reason\":" + json_string(summary.incomplete_reason) +
                      ",\"start_ns\":" + std::to_string(info.start) + ",\"end_ns\":" + std::to_string(info.end) +
                      ",\"duration_s\":" + seconds_text(info.end - info.start) +
                      ",\"messages\":" + std::to_string(info.messages) + ",\"bytes\":" + std::to_string(info.bytes) +
                      ",\"compression\":" + json_string(summary.compression) +
                      ",\"chunks\":" + std::to_string(summary.chunks) + ",\"schemas\":[";
    for (std::size_t i = 0; i < contents.schemas.size(); ++i)
    {
        out += (i > 0 ? "," : "") + std::string("{\"name\":") + json_string(contents.schemas[i].name) +
               ",\"encoding\":" + json_string(contents.schemas[i].encoding) + "}";
    }
    out += "],\"topics\":{";
    bool first = true;
    for (const auto& [topic, figure] : info.topics)
    {
        out += (first ? "" : ",") + json_string(topic) + ":{\"messages\":" + std::to_string(figure.messages) +
               ",\"bytes\":" + std::to_string(figure.bytes) + ",\"schema\":" + json_string(figure.schema) +
               ",\"message_encoding\":" + json_string(figure.encoding) + "}";
        first = false;
    }
    out += "},\"metadata\":{";
    first = true;
    for (const auto& [name, map] : contents.metadata)
    {
        out += (first ? "" : ",") + json_string(name) + ":" + map_json(map);
        first = false;
    }
    return out + "}}";
}

std::string info_text(const std::string& path, const RecordingInfo& info)
{
    const RecordingContents& contents = info.contents;
    const auto& summary = contents.summary;
    std::string out = "file: \"" + path + "\", " + byte_size_text(summary.file_size) + ", " +
                      (summary.complete ? std::string("complete") : incomplete_text(summary)) + "\n";
    if (info.messages > 0)
    {
        out += "start: " + utc_text(info.start) + "\nend: " + utc_text(info.end) +
               "\nduration: " + seconds_text(info.end - info.start) + " s\n";
    }
    out += "messages: " + std::to_string(info.messages) + " (" + byte_size_text(info.bytes) + ") in " +
           std::to_string(summary.chunks) + " chunk(s), compression " +
           (summary.compression.empty() ? std::string("none") : summary.compression) + "\nschemas:";
    for (const auto& schema : contents.schemas)
    {
        out += " " + schema.name + " (" + schema.encoding + ")";
    }
    out += "\ntopics:";
    for (const auto& [topic, figure] : info.topics)
    {
        out += "\n  " + topic + ": " + std::to_string(figure.messages) + " message(s), " + byte_size_text(figure.bytes) +
               " (" + figure.schema + ", " + figure.encoding + ")";
    }
    for (const auto& [name, map] : contents.metadata)
    {
        out += "\nmetadata " + name + ":";
        for (const auto& [key, value] : map)
        {
            out += "\n  " + key + ": " + value;
        }
    }
    return out;
}

RecordingInfo read_recording_info(const std::string& path, const std::function<bool()>& stop)
{
    RecordingInfo info;
    RecordingRead what;
    what.stop = stop;
    info.contents = read_recording(path, what, [&](const RecordedMessage& recorded) {
        RecordingInfo::Topic& topic = info.topics[recorded.message.topic];
        ++topic.messages;
        topic.bytes += recorded.size;
        ++info.messages;
        info.bytes += recorded.size;
        info.start = info.messages == 1 ? recorded.log_time : std::min(info.start, recorded.log_time);
        info.end = std::max(info.end, recorded.log_time);
    });
    const RecordingContents& contents = info.contents;
    for (const auto& [id, channel] : contents.channels)
    {
        RecordingInfo::Topic& topic = info.topics[channel.topic];
        topic.encoding = channel.message_encoding;
        for (const auto& schema : contents.schemas)
        {
            if (schema.id == channel.schema_id)
            {
                topic.schema = schema.name;
            }
        }
    }
    return info;
}

}  // namespace moxel::record
