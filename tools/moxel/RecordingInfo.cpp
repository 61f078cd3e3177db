#include "RecordingInfo.h"

#include "ExitCode.h"
#include "Json.h"
#include "OutputLines.h"
#include "RecordedFile.h"

#include "shared_memory/SharedMemoryRoom.h"

#include <ctime>

namespace moxel::tool {
namespace {

using moxel::detail::byte_size_text;

struct TopicFigures
{
    uint64_t messages = 0;
    uint64_t bytes = 0;
    std::string schema;
    std::string encoding;
};

struct Figures
{
    std::map<std::string, TopicFigures> topics;
    uint64_t messages = 0;
    uint64_t bytes = 0;
    uint64_t start = 0;  // log times, ns
    uint64_t end = 0;
};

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

std::string info_json(const std::string& path, const RecordingContents& contents, const Figures& figures)
{
    const auto& summary = contents.summary;
    std::string out = "{\"file\":" + json_string(path) + ",\"size\":" + std::to_string(summary.file_size) +
                      ",\"complete\":" + (summary.complete ? "true" : "false") +
                      ",\"incomplete_reason\":" + json_string(summary.incomplete_reason) +
                      ",\"start_ns\":" + std::to_string(figures.start) + ",\"end_ns\":" + std::to_string(figures.end) +
                      ",\"duration_s\":" + seconds_text(figures.end - figures.start) +
                      ",\"messages\":" + std::to_string(figures.messages) + ",\"bytes\":" + std::to_string(figures.bytes) +
                      ",\"compression\":" + json_string(summary.compression) +
                      ",\"chunks\":" + std::to_string(summary.chunks) + ",\"schemas\":[";
    for (std::size_t i = 0; i < contents.schemas.size(); ++i)
    {
        out += (i > 0 ? "," : "") + std::string("{\"name\":") + json_string(contents.schemas[i].name) +
               ",\"encoding\":" + json_string(contents.schemas[i].encoding) + "}";
    }
    out += "],\"topics\":{";
    bool first = true;
    for (const auto& [topic, figure] : figures.topics)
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

std::string info_text(const std::string& path, const RecordingContents& contents, const Figures& figures)
{
    const auto& summary = contents.summary;
    std::string out = "file: \"" + path + "\", " + byte_size_text(summary.file_size) + ", " +
                      (summary.complete ? std::string("complete") : incomplete_text(summary)) + "\n";
    if (figures.messages > 0)
    {
        out += "start: " + utc_text(figures.start) + "\nend: " + utc_text(figures.end) +
               "\nduration: " + seconds_text(figures.end - figures.start) + " s\n";
    }
    out += "messages: " + std::to_string(figures.messages) + " (" + byte_size_text(figures.bytes) + ") in " +
           std::to_string(summary.chunks) + " chunk(s), compression " +
           (summary.compression.empty() ? std::string("none") : summary.compression) + "\nschemas:";
    for (const auto& schema : contents.schemas)
    {
        out += " " + schema.name + " (" + schema.encoding + ")";
    }
    out += "\ntopics:";
    for (const auto& [topic, figure] : figures.topics)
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

}  // namespace

int run_recording_info(const std::string& path, bool json, const std::function<bool()>& stop)
{
    Figures figures;
    RecordingContents contents;
    try
    {
        RecordingRead what;
        what.stop = stop;
        contents = read_recording(path, what, [&](const RecordedMessage& recorded) {
            TopicFigures& topic = figures.topics[recorded.message.topic];
            ++topic.messages;
            topic.bytes += recorded.size;
            ++figures.messages;
            figures.bytes += recorded.size;
            figures.start = figures.messages == 1 ? recorded.log_time : std::min(figures.start, recorded.log_time);
            figures.end = std::max(figures.end, recorded.log_time);
        });
    }
    catch (const moxel::record::McapError& error)
    {
        write_stderr_line(std::string("moxel info: ") + error.what());
        return exit_usage;
    }
    if (contents.summary.stopped)
    {
        write_stderr_line("moxel info: stopped before the end of \"" + path + "\" (" +
                          contents.summary.incomplete_reason + ")");
        return exit_ok;
    }
    for (const auto& [id, channel] : contents.channels)
    {
        TopicFigures& topic = figures.topics[channel.topic];
        topic.encoding = channel.message_encoding;
        for (const auto& schema : contents.schemas)
        {
            if (schema.id == channel.schema_id)
            {
                topic.schema = schema.name;
            }
        }
    }
    return write_stdout_line(json ? info_json(path, contents, figures) : info_text(path, contents, figures))
               ? exit_ok
               : exit_incomplete;
}

}  // namespace moxel::tool
