#include "RecordedFile.h"

#include <sys/stat.h>

#include <cstdio>

namespace moxel::record {

RecordingContents read_recording(const std::string& path, const RecordingRead& what,
                                 const std::function<void(const RecordedMessage&)>& on_message)
{
    const std::set<std::string>& topics = what.topics;
    RecordingContents contents;
    McapReader reader(path);
    RecordedMessage recorded;
    McapReader::Visitor visitor;
    visitor.on_schema = [&](const Schema& schema) { contents.schemas.push_back(schema); };
    visitor.on_channel = [&](const Channel& channel) { contents.channels[channel.id] = channel; };
    visitor.on_metadata = [&](const std::string& name, const std::map<std::string, std::string>& metadata) {
        contents.metadata.emplace_back(name, metadata);
    };
    visitor.stop = what.stop;
    if (on_message)
    {
        visitor.on_message = [&](const Message& message) {
            const std::string& topic = contents.channels.at(message.channel_id).topic;
            if (!topics.empty() && topics.count(topic) == 0)
            {
                return;
            }
            recorded.channel = message.channel_id;
            recorded.sequence = message.sequence;
            recorded.log_time = message.log_time;
            recorded.publish_time = message.publish_time;
            recorded.size = message.data.size();
            recorded.message.topic = topic;
            recorded.fault = base::read_wire_message(message.data.data(), message.data.size(), recorded.message);
            on_message(recorded);
        };
    }
    contents.summary = reader.read(visitor, what.length);
    return contents;
}

std::string incomplete_text(const ReadSummary& summary)
{
    return "incomplete: " + std::to_string(summary.messages) + " messages in " + std::to_string(summary.chunks) +
           " chunks recovered (" + summary.incomplete_reason + ")";
}

bool has_recording_suffix(const std::string& path)
{
    const std::string suffix = recording_suffix;
    return path.size() > suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string split_file_name(const std::string& path, std::size_t index)
{
    const std::string suffix = recording_suffix;
    char number[16];
    std::snprintf(number, sizeof number, "-%03zu", index);
    return has_recording_suffix(path) ? path.substr(0, path.size() - suffix.size()) + number + suffix
                                      : path + number;
}

bool names_a_recording(const std::string& argument)
{
    if (argument.find('/') != std::string::npos || has_recording_suffix(argument))
    {
        return true;
    }
    struct stat info{};
    return ::stat(argument.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace moxel::record
