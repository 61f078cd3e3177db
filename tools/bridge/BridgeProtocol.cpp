#include "BridgeProtocol.h"

#include <limits>
#include <set>

namespace moxel::bridge {
namespace {

using nlohmann::json;

void put_le(std::string& out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
    {
        out += static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

uint32_t get_le32(const uint8_t* bytes)
{
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// The fields of a request, each checked for its type, so that one message
// names the first field at fault.
class Fields
{
public:
    Fields(const json& object, std::string op) : object_(object), op_(std::move(op)) {}

    bool id(const json& value, const std::string& name, uint32_t& out)
    {
        if (!value.is_number_unsigned() || value.get<uint64_t>() > std::numeric_limits<uint32_t>::max())
        {
            return fail("\"" + name + "\" is not a whole number from 0 to 4294967295");
        }
        out = static_cast<uint32_t>(value.get<uint64_t>());
        return true;
    }

    bool text(const json& object, const std::string& name, std::string& out, bool required)
    {
        const auto found = object.find(name);
        if (found == object.end() || found->is_null())
        {
            return !required || fail("\"" + name + "\" is missing");
        }
        if (!found->is_string())
        {
            return fail("\"" + name + "\" is not a string");
        }
        out = found->get<std::string>();
        return true;
    }

    const json* array(const std::string& name)
    {
        const auto found = object_.find(name);
        if (found == object_.end())
        {
            fail("\"" + name + "\" is missing");
            return nullptr;
        }
        if (!found->is_array())
        {
            fail("\"" + name + "\" is not an array");
            return nullptr;
        }
        return &*found;
    }

    bool object(const json& value, const std::string& name)
    {
        return value.is_object() || fail("an element of \"" + name + "\" is not an object");
    }

    bool fail(const std::string& what)
    {
        if (error_.empty())
        {
            error_ = "the \"" + op_ + "\" request is malformed: " + what;
        }
        return false;
    }

    std::string error() const { return error_; }

private:
    const json& object_;
    std::string op_;
    std::string error_;
};

std::string parse_subscribe(const json& object, ClientRequest& request)
{
    Fields fields(object, "subscribe");
    const json* subscriptions = fields.array("subscriptions");
    std::set<uint32_t> ids;
    for (std::size_t i = 0; subscriptions != nullptr && i < subscriptions->size(); ++i)
    {
        const json& entry = (*subscriptions)[i];
        ClientRequest::Subscription subscription;
        if (!fields.object(entry, "subscriptions") || !fields.id(entry.value("id", json()), "id", subscription.id) ||
            !fields.id(entry.value("channelId", json()), "channelId", subscription.channel_id))
        {
            break;
        }
        if (!ids.insert(subscription.id).second)
        {
            fields.fail("subscription id " + std::to_string(subscription.id) + " is given twice");
            break;
        }
        request.subscriptions.push_back(subscription);
    }
    return fields.error();
}

std::string parse_ids(const json& object, const std::string& op, const std::string& name, ClientRequest& request)
{
    Fields fields(object, op);
    const json* ids = fields.array(name);
    for (std::size_t i = 0; ids != nullptr && i < ids->size(); ++i)
    {
        uint32_t id = 0;
        if (!fields.id((*ids)[i], name, id))
        {
            break;
        }
        request.ids.push_back(id);
    }
    return fields.error();
}

std::string parse_advertise(const json& object, ClientRequest& request)
{
    Fields fields(object, "advertise");
    const json* channels = fields.array("channels");
    for (std::size_t i = 0; channels != nullptr && i < channels->size(); ++i)
    {
        const json& entry = (*channels)[i];
        ClientRequest::ClientChannel channel;
        if (!fields.object(entry, "channels") || !fields.id(entry.value("id", json()), "id", channel.id) ||
            !fields.text(entry, "topic", channel.topic, true) ||
            !fields.text(entry, "encoding", channel.encoding, true) ||
            !fields.text(entry, "schemaName", channel.schema_name, false))
        {
            break;
        }
        request.channels.push_back(std::move(channel));
    }
    return fields.error();
}

}  // namespace

nlohmann::json server_info(bool publish_allowed, const std::map<std::string, std::string>& metadata,
                           const std::string& session_id)
{
    json info{{"op", "serverInfo"}, {"name", server_name}, {"metadata", metadata}, {"sessionId", session_id}};
    json capabilities = json::array();
    if (publish_allowed)
    {
        capabilities.push_back("clientPublish");
        info["supportedEncodings"] = json::array({message_encoding});
    }
    capabilities.push_back("connectionGraph");
    info["capabilities"] = capabilities;
    return info;
}

nlohmann::json advertise(const std::vector<Channel>& channels, const std::string& schema_name,
                         const std::string& schema)
{
    json list = json::array();
    for (const auto& channel : channels)
    {
        list.push_back({{"id", channel.id},
                        {"topic", channel.topic},
                        {"encoding", message_encoding},
                        {"schemaName", schema_name},
                        {"schema", schema},
                        {"schemaEncoding", schema_encoding}});
    }
    return {{"op", "advertise"}, {"channels", list}};
}

nlohmann::json unadvertise(const std::vector<uint32_t>& channel_ids)
{
    return {{"op", "unadvertise"}, {"channelIds", channel_ids}};
}

nlohmann::json status(Level level, const std::string& message)
{
    return {{"op", "status"}, {"level", static_cast<int>(level)}, {"message", message}};
}

nlohmann::json connection_graph_update(const ConnectionGraph& now, const ConnectionGraph& before)
{
    json published = json::array();
    for (const auto& [topic, ids] : now.publishers)
    {
        published.push_back({{"name", topic}, {"publisherIds", ids}});
    }
    json subscribed = json::array();
    for (const auto& [topic, ids] : now.subscribers)
    {
        subscribed.push_back({{"name", topic}, {"subscriberIds", ids}});
    }
    std::set<std::string> removed;
    for (const auto* side : {&before.publishers, &before.subscribers})
    {
        for (const auto& entry : *side)
        {
            if (now.publishers.count(entry.first) == 0 && now.subscribers.count(entry.first) == 0)
            {
                removed.insert(entry.first);
            }
        }
    }
    return {{"op", "connectionGraphUpdate"},
            {"publishedTopics", published},
            {"subscribedTopics", subscribed},
            {"advertisedServices", json::array()},
            {"removedTopics", removed},
            {"removedServices", json::array()}};
}

void append_message_data(std::string& out, uint32_t subscription_id, uint64_t reception_time_ns,
                         const uint8_t* payload, std::size_t length)
{
    out += static_cast<char>(message_data_opcode);
    put_le(out, subscription_id, 4);
    put_le(out, reception_time_ns, 8);
    out.append(reinterpret_cast<const char*>(payload), length);
}

std::string message_data_frame(uint32_t subscription_id, uint64_t reception_time_ns, const uint8_t* payload,
                               std::size_t length)
{
    std::string frame;
    frame.reserve(message_data_header_size + length);
    append_message_data(frame, subscription_id, reception_time_ns, payload, length);
    return frame;
}

std::string parse_client_text(const std::string& text, ClientRequest& request)
{
    request = ClientRequest{};
    const json object = json::parse(text, nullptr, false);
    if (object.is_discarded())
    {
        return "the text frame is not JSON";
    }
    if (!object.is_object())
    {
        return "the text frame is not a JSON object";
    }
    const auto op = object.find("op");
    if (op == object.end() || !op->is_string())
    {
        return "the text frame has no \"op\" string";
    }
    using Op = ClientRequest::Op;
    using Reader = std::string (*)(const json&, ClientRequest&);
    static const std::map<std::string, std::pair<Op, Reader>> ops{
        {"subscribe", {Op::subscribe, parse_subscribe}},
        {"unsubscribe",
         {Op::unsubscribe,
          [](const json& o, ClientRequest& r) { return parse_ids(o, "unsubscribe", "subscriptionIds", r); }}},
        {"advertise", {Op::advertise, parse_advertise}},
        {"unadvertise",
         {Op::unadvertise, [](const json& o, ClientRequest& r) { return parse_ids(o, "unadvertise", "channelIds", r); }}},
        {"subscribeConnectionGraph", {Op::subscribe_graph, nullptr}},
        {"unsubscribeConnectionGraph", {Op::unsubscribe_graph, nullptr}},
    };
    const std::string name = op->get<std::string>();
    if (const auto found = ops.find(name); found != ops.end())
    {
        request.op = found->second.first;
        return found->second.second == nullptr ? "" : found->second.second(object, request);
    }
    static const std::set<std::string> unserved{"getParameters",     "setParameters",
                                                "subscribeParameterUpdates", "unsubscribeParameterUpdates",
                                                "fetchAsset"};
    if (unserved.count(name) > 0)
    {
        return "\"" + name + "\" is not served by moxel bridge (it has no parameters and no assets)";
    }
    return "\"" + name + "\" is not an op of the protocol";
}

std::string parse_client_binary(const uint8_t* bytes, std::size_t length, ClientMessage& message)
{
    message = ClientMessage{};
    if (length == 0)
    {
        return "the binary frame is empty";
    }
    if (bytes[0] != message_data_opcode)
    {
        return bytes[0] == 0x02 ? "service calls are not served by moxel bridge (it has no services)"
                                : "the binary frame's opcode " + std::to_string(bytes[0]) + " is not one of the protocol";
    }
    if (length < 5)
    {
        return "the binary message frame is " + std::to_string(length) + " bytes long, too short to hold a channel id";
    }
    message.channel_id = get_le32(bytes + 1);
    message.payload = bytes + 5;
    message.length = length - 5;
    return "";
}

}  // namespace moxel::bridge
