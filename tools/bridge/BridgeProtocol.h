#pragma once

// The messages of the Foxglove WebSocket protocol (subprotocol
// foxglove.websocket.v1) as the bridge writes and reads them: JSON built and
// parsed with nlohmann, binary frames laid out by hand. Pure functions, no
// sockets: what the server does with them is BridgeServer's business.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace moxel::bridge {

inline constexpr const char* subprotocol = "foxglove.websocket.v1";
inline constexpr const char* server_name = "moxel bridge";
inline constexpr const char* message_encoding = "cdr";
inline constexpr const char* schema_encoding = "omgidl";

/// Opcode of Message Data (server to client) and Client Message Data.
inline constexpr uint8_t message_data_opcode = 0x01;
/// Bytes of a Message Data frame before its payload.
inline constexpr std::size_t message_data_header_size = 13;

/// Status levels.
enum class Level : int { info = 0, warning = 1, error = 2 };

/// A bus topic as a channel of the server.
struct Channel
{
    uint32_t id = 0;
    std::string topic;
};

/// The bus's writers and readers by topic: member names, sorted, each once.
struct ConnectionGraph
{
    std::map<std::string, std::vector<std::string>> publishers;
    std::map<std::string, std::vector<std::string>> subscribers;

    bool operator==(const ConnectionGraph& other) const
    {
        return publishers == other.publishers && subscribers == other.subscribers;
    }
    bool operator!=(const ConnectionGraph& other) const { return !(*this == other); }
};

nlohmann::json server_info(bool publish_allowed, const std::map<std::string, std::string>& metadata,
                           const std::string& session_id);

/// Every channel given the same schema: all bus topics carry the one wire type.
nlohmann::json advertise(const std::vector<Channel>& channels, const std::string& schema_name,
                         const std::string& schema);

nlohmann::json unadvertise(const std::vector<uint32_t>& channel_ids);

nlohmann::json status(Level level, const std::string& message);

/// `now` in full; the topics of `before` that `now` no longer has (neither
/// side) as removedTopics.
nlohmann::json connection_graph_update(const ConnectionGraph& now, const ConnectionGraph& before);

/// A Message Data frame: opcode, subscription id, reception time, `payload`.
std::string message_data_frame(uint32_t subscription_id, uint64_t reception_time_ns, const uint8_t* payload,
                               std::size_t length);
/// The same appended to `out`.
void append_message_data(std::string& out, uint32_t subscription_id, uint64_t reception_time_ns,
                         const uint8_t* payload, std::size_t length);

/// What a client asked for in a text frame.
struct ClientRequest
{
    enum class Op
    {
        subscribe,
        unsubscribe,
        advertise,
        unadvertise,
        subscribe_graph,
        unsubscribe_graph,
    };
    struct Subscription
    {
        uint32_t id = 0;
        uint32_t channel_id = 0;
    };
    struct ClientChannel
    {
        uint32_t id = 0;
        std::string topic;
        std::string encoding;
        std::string schema_name;
    };

    Op op = Op::subscribe;
    std::vector<Subscription> subscriptions;  // subscribe
    std::vector<uint32_t> ids;                // unsubscribe: subscription ids; unadvertise: channel ids
    std::vector<ClientChannel> channels;      // advertise
};

/// Reads one text frame of a client into `request`. Returns what is wrong
/// with it (not JSON, no "op", an op this server does not serve, a missing
/// or mistyped field), or "" when `request` holds it.
std::string parse_client_text(const std::string& text, ClientRequest& request);

/// A Client Message Data frame: the client channel and the bytes it carries
/// (pointing into the frame).
struct ClientMessage
{
    uint32_t channel_id = 0;
    const uint8_t* payload = nullptr;
    std::size_t length = 0;
};

/// Reads one binary frame of a client. Returns what is wrong with it, or ""
/// when `message` holds it.
std::string parse_client_binary(const uint8_t* bytes, std::size_t length, ClientMessage& message);

}  // namespace moxel::bridge
