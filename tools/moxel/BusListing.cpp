#include "BusListing.h"

#include "CloseNames.h"
#include "Json.h"

#include "moxel/Moxel.h"

#include <algorithm>
#include <sstream>

namespace moxel::tool {
namespace {

using base::json_string;
using base::json_strings;

std::string name_of(const moxel::BusMember& member)
{
    return member.name.empty() ? "(no name)" : member.name;
}

std::string filter_of(const moxel::BusEndpoint& endpoint)
{
    std::string text = endpoint.filter_expression;
    for (std::size_t i = 0; i < endpoint.filter_parameters.size(); ++i)
    {
        text += (i == 0 ? " with %" : ", %") + std::to_string(i) + " = " + endpoint.filter_parameters[i];
    }
    return text;
}

std::string qos_of(const moxel::BusEndpoint& endpoint)
{
    return endpoint.reliability + ", " + endpoint.durability + ", " +
           (endpoint.history.empty() ? std::string("history not announced") : endpoint.history) +
           (endpoint.companion ? " (companion reader)" : "") +
           (endpoint.filter_expression.empty() ? "" : ", filter " + filter_of(endpoint));
}

// Whether another reader of the same member matches `writer`: a subscription's
// companion serves the writers its own reader cannot match.
bool served_elsewhere(const moxel::BusTopic& topic, std::size_t writer, std::size_t reader)
{
    for (std::size_t other = 0; other < topic.endpoints.size(); ++other)
    {
        const auto& candidate = topic.endpoints[other];
        if (other == reader || candidate.is_writer ||
            candidate.owner.guid_prefix != topic.endpoints[reader].owner.guid_prefix)
        {
            continue;
        }
        const bool blocked = std::any_of(topic.mismatches.begin(), topic.mismatches.end(), [&](const auto& mismatch) {
            return mismatch.writer == writer && mismatch.reader == other;
        });
        if (!blocked)
        {
            return true;
        }
    }
    return false;
}

// Names padded to one width, so that the GUID prefixes line up.
class MemberColumn
{
public:
    template <typename Members>
    explicit MemberColumn(const Members& members)
    {
        for (const moxel::BusMember& member : members)
        {
            width_ = std::max(width_, name_of(member).size());
        }
    }

    std::string operator()(const moxel::BusMember& member) const
    {
        const std::string name = name_of(member);
        return name + std::string(width_ - name.size(), ' ') + "  " + member.guid_prefix;
    }

private:
    std::size_t width_ = 0;
};

std::vector<moxel::BusMember> owners_of(const moxel::BusTopic& topic)
{
    std::vector<moxel::BusMember> owners;
    for (const auto& endpoint : topic.endpoints)
    {
        owners.push_back(endpoint.owner);
    }
    return owners;
}

void write_topic(std::ostringstream& out, const std::string& name, const moxel::BusTopic& topic, bool qos,
                 const MemberColumn& describe)
{
    out << "topic \"" << name << "\" [" << topic.type_name << "]\n";
    for (const auto& endpoint : topic.endpoints)
    {
        // A companion is part of its subscription, not one of its own.
        if (endpoint.companion && !qos)
        {
            continue;
        }
        out << (endpoint.is_writer ? "  writer  " : "  reader  ") << describe(endpoint.owner);
        if (qos)
        {
            out << "  " << qos_of(endpoint);
        }
        out << "\n";
    }
    if (!qos)
    {
        return;
    }
    for (const auto& mismatch : topic.mismatches)
    {
        if (served_elsewhere(topic, mismatch.writer, mismatch.reader))
        {
            continue;
        }
        std::string blockers;
        for (const auto& blocker : mismatch.blockers)
        {
            blockers += (blockers.empty() ? "" : ", ") + blocker;
        }
        out << "  cannot match: writer of " << describe(topic.endpoints[mismatch.writer].owner) << " and reader of "
            << describe(topic.endpoints[mismatch.reader].owner) << ": " << blockers << "\n";
    }
}

std::string without_last_newline(std::string text)
{
    if (!text.empty() && text.back() == '\n')
    {
        text.pop_back();
    }
    return text;
}

std::string member_json(const moxel::BusMember& member)
{
    return "{\"name\":" + json_string(member.name) + ",\"guid_prefix\":" + json_string(member.guid_prefix) + "}";
}

std::string endpoint_json(const moxel::BusEndpoint& endpoint)
{
    std::string out = "{\"member\":" + member_json(endpoint.owner) + ",\"guid\":" + json_string(endpoint.guid) +
                      ",\"reliability\":" + json_string(endpoint.reliability) +
                      ",\"durability\":" + json_string(endpoint.durability) +
                      ",\"history\":" + json_string(endpoint.history);
    if (!endpoint.is_writer)
    {
        out += std::string(",\"companion\":") + (endpoint.companion ? "true" : "false") +
               ",\"filter_expression\":" + json_string(endpoint.filter_expression) +
               ",\"filter_parameters\":" + json_strings(endpoint.filter_parameters);
    }
    return out + "}";
}

}  // namespace

std::string bus_text(const moxel::BusSnapshot& snapshot, uint32_t domain, bool qos)
{
    std::ostringstream out;
    const MemberColumn describe(snapshot.members);
    out << "participants on domain " << domain << ": " << snapshot.members.size() << "\n";
    for (const auto& member : snapshot.members)
    {
        out << "  " << describe(member) << "\n";
    }
    for (const auto& [name, topic] : snapshot.topics)
    {
        write_topic(out, name, topic, qos, describe);
    }
    return without_last_newline(out.str());
}

std::string topic_text(const std::string& name, const moxel::BusTopic& topic, bool qos)
{
    std::ostringstream out;
    write_topic(out, name, topic, qos, MemberColumn(owners_of(topic)));
    return without_last_newline(out.str());
}

std::string topic_json(const std::string& name, const moxel::BusTopic& topic)
{
    std::string writers, readers;
    for (const auto& endpoint : topic.endpoints)
    {
        std::string& list = endpoint.is_writer ? writers : readers;
        list += (list.empty() ? "" : ",") + endpoint_json(endpoint);
    }
    std::string mismatches;
    for (const auto& mismatch : topic.mismatches)
    {
        mismatches += std::string(mismatches.empty() ? "" : ",") + "{\"writer\":" +
                      json_string(topic.endpoints[mismatch.writer].guid) +
                      ",\"reader\":" + json_string(topic.endpoints[mismatch.reader].guid) +
                      ",\"blockers\":" + json_strings(mismatch.blockers) + "}";
    }
    return "{\"topic\":" + json_string(name) + ",\"type\":" + json_string(topic.type_name) + ",\"writers\":[" +
           writers + "],\"readers\":[" + readers + "],\"mismatches\":[" + mismatches + "]}";
}

std::string bus_json(const moxel::BusSnapshot& snapshot, uint32_t domain)
{
    std::string members, topics;
    for (const auto& member : snapshot.members)
    {
        members += (members.empty() ? "" : ",") + member_json(member);
    }
    for (const auto& [name, topic] : snapshot.topics)
    {
        topics += (topics.empty() ? "" : ",") + topic_json(name, topic);
    }
    return "{\"domain\":" + std::to_string(domain) + ",\"members\":[" + members + "],\"topics\":[" + topics + "]}";
}

std::vector<std::string> topics_close_to(const moxel::BusSnapshot& snapshot, const std::string& topic)
{
    std::vector<std::string> names;
    for (const auto& entry : snapshot.topics)
    {
        names.push_back(entry.first);
    }
    return close_names(topic, names);
}

}  // namespace moxel::tool
