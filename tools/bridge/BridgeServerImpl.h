#pragma once

// The inside of BridgeServer, shared by the files that implement it:
// BridgeServer.cpp (connections, what is sent and held, the bus's side) and
// ClientRequests.cpp (what clients ask for). Everything here runs on the
// server's thread but the counters (atomics) and `in_flight`.

#include "BridgeServer.h"
#include "ClientBudget.h"
#include "CountedMessages.h"
#include "LogThrottle.h"
#include "OriginPolicy.h"

#include <websocketpp/server.hpp>

#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace moxel::bridge {

using Server = websocketpp::server<BridgeConfig>;
using Connection = Server::connection_ptr;
using Handle = websocketpp::connection_hdl;
namespace opcode = websocketpp::frame::opcode;
namespace close_code = websocketpp::close::status;

std::string session_id();

struct BridgeServer::Impl
{
    // What the server keeps of one client: its subscriptions, the channels
    // it advertised, what it was not sent, and what it makes the bridge hold.
    struct Client
    {
        Connection connection;
        std::shared_ptr<ConnectionHold> hold;
        std::string endpoint;
        std::map<uint32_t, uint32_t> subscriptions;                 // subscription id -> channel id
        std::map<uint32_t, uint32_t> by_channel;                    // channel id -> subscription id
        std::map<uint32_t, std::pair<std::string, bool>> channels;  // client channel -> topic, allowed
        std::size_t refused_advertisements = 0;                     // while publishing is off: none kept
        bool graph = false;
        bool closing = false;  // closed by the bridge: nothing more is done for it
        unsigned bad_frames = 0;
        uint64_t dropped = 0;
        uint64_t dropped_unreported = 0;
    };

    BridgeSettings settings;
    PublishFunction publish;
    LogFunction log;
    ClientBudget budget{settings.max_queue, settings.max_frame};
    std::string session = session_id();

    asio::io_context io;
    Server server;
    asio::steady_timer timer{io};
    std::thread thread;
    uint16_t bound_port = 0;
    std::optional<OriginPolicy> origin_policy;  // once the port is known

    // Only on the server's thread.
    std::map<Handle, Client, std::owner_less<Handle>> clients;
    std::set<Handle, std::owner_less<Handle>> opening;  // accepted, handshake not done yet
    std::map<std::string, uint32_t> channel_ids;        // every topic ever served keeps its id
    std::map<std::string, uint32_t> active;             // the topics served now
    uint32_t next_channel = 1;
    ConnectionGraph graph;
    bool stopping = false;
    bool left_since_trim = false;
    LogThrottle refusal_lines;
    LogThrottle closing_lines;

    // Bytes posted by `deliver` that the server's thread has not sent yet:
    // bounded, so that a stalled server thread cannot hoard the bus's messages.
    std::atomic<std::size_t> in_flight{0};
    std::atomic<uint64_t> dropped{0};
    /// Dropped before the server's thread saw them (see BridgeServer::deliver):
    /// every subscribed client is told, at the next tick.
    std::atomic<uint64_t> backlog_dropped_unreported{0};
    std::atomic<uint64_t> client_count{0};
    std::atomic<uint64_t> closed_count{0};
    std::atomic<uint64_t> refused_count{0};

    Impl(BridgeSettings s, PublishFunction p, LogFunction l)
        : settings(std::move(s)), publish(std::move(p)), log(std::move(l))
    {
    }

    // What the bridge sends and holds for a client, and its closing (BridgeServer.cpp).
    void warn(LogThrottle& throttle, const std::string& key, const std::string& line);
    Hold hold_of(const Client& client) const { return hold_now(client.connection, *client.hold); }
    void refresh_room(Client& client, const Hold& pending = {});
    void send_frame(Client& client, const std::string& payload, opcode::value op);
    static std::string text_of(const nlohmann::json& message);
    void send_reply(Client& client, const nlohmann::json& message);
    void close_client(Client& client, close_code::value code, const std::string& reason);
    void reject(Client& client, const std::string& message, bool malformed);

    // Connections: the handshake, opening, closing, pings (BridgeServer.cpp).
    void refuse(const Connection& connection, websocketpp::http::status_code::value status,
                const std::string& body);
    bool validate(const Handle& handle);
    void open(const Handle& handle);
    void close(const Handle& handle);
    bool ping(const Handle& handle, const std::string& payload);

    // What a client asks for (ClientRequests.cpp).
    void message(const Handle& handle, const Server::message_ptr& frame);
    void text(Client& client, const std::string& payload);
    void subscribe(Client& client, const ClientRequest::Subscription& subscription);
    void client_advertise(Client& client, const ClientRequest::ClientChannel& channel);
    static std::string topic_refused(const std::string& topic);
    void binary(Client& client, const uint8_t* bytes, std::size_t length);

    // The bus's side: channels, the graph, messages; the tick; the page; the end (BridgeServer.cpp).
    std::vector<Channel> active_channels() const;
    bool channel_active(uint32_t id) const;
    void set_topics(const std::vector<std::string>& topics);
    void set_graph(const ConnectionGraph& now);
    void deliver(const std::string& topic, uint64_t reception_time_ns, const std::vector<uint8_t>& wire);
    void tick();
    void http(const Handle& handle);
    void shut();
};

}  // namespace moxel::bridge
