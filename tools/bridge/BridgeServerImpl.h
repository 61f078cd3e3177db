#pragma once

// The inside of BridgeServer, shared by the files that implement it:
// BridgeServer.cpp (the threads, the listening socket, connections, what is
// sent and held), ClientRequests.cpp (what clients ask for) and
// BusDelivery.cpp (the bus's messages to the clients).
//
// The server runs a few threads (ServerThread), each with an io context and
// a websocketpp endpoint of its own, and serves each client on one of them
// from its accept to its end: a client's state is only ever touched by its
// thread, and no lock is taken between clients. What every thread needs
// (the settings, the channels' ids, the counters, the warnings' limits) is
// the Impl's: constant, atomic, or under its own mutex.

#include "BridgeServer.h"
#include "ClientBudget.h"
#include "CountedMessages.h"
#include "LogThrottle.h"
#include "OriginPolicy.h"

#include <websocketpp/server.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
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

/// One message of the bus on its way to the server's threads: every thread
/// that serves clients takes the same one. Its bytes count in the backlog
/// (`in_flight`) until the last thread is done with it.
struct BusFrame
{
    std::string topic;
    uint64_t reception_time_ns = 0;
    std::vector<uint8_t> wire;
    std::size_t counted = 0;
    std::atomic<std::size_t>* in_flight = nullptr;

    BusFrame() = default;
    BusFrame(const BusFrame&) = delete;
    BusFrame& operator=(const BusFrame&) = delete;
    ~BusFrame()
    {
        if (in_flight != nullptr)
        {
            *in_flight -= counted;
        }
    }
};

class ServerThread;

struct BridgeServer::Impl
{
    BridgeSettings settings;
    PublishFunction publish;
    LogFunction log;
    ClientBudget budget{settings.max_queue, settings.max_frame};
    std::string session = session_id();

    std::vector<std::unique_ptr<ServerThread>> threads;
    // The listening socket, on the first thread's io context: each
    // connection it accepts goes to the thread that serves the fewest.
    std::optional<asio::ip::tcp::acceptor> acceptor;
    uint16_t bound_port = 0;
    std::optional<OriginPolicy> origin_policy;  // once the port is known

    // The channels' ids: every topic ever served keeps its id.
    std::mutex topics_mutex;
    std::map<std::string, uint32_t> channel_ids;
    uint32_t next_channel = 1;

    // What the threads say, one line at a time, and the limits of the
    // warnings that clients can set off.
    std::mutex log_mutex;
    LogThrottle refusal_lines;
    LogThrottle closing_lines;

    // Bytes posted by `deliver` that some thread has not sent yet:
    // bounded, so that stalled server threads cannot hoard the bus's messages.
    std::atomic<std::size_t> in_flight{0};
    std::atomic<uint64_t> dropped{0};
    std::atomic<std::size_t> admitted{0};  // connections validated and not closed: --max-clients
    std::atomic<uint64_t> client_count{0};
    std::atomic<uint64_t> closed_count{0};
    std::atomic<uint64_t> refused_count{0};
    std::atomic<uint64_t> backlog_dropped{0};

    // The clients' places in the metrics (moxel_bridge_client_*{client="N"}):
    // 0 to --max-clients - 1, each taken again once its client left.
    std::mutex places_mutex;
    std::vector<bool> places_taken;

    Impl(BridgeSettings s, PublishFunction p, LogFunction l);
    ~Impl();

    void say(LogLevel level, const std::string& line);
    void warn(LogThrottle& throttle, const std::string& key, const std::string& line);
    void accept();
    ServerThread& least_busy_thread();
    std::size_t take_place();
    void give_back_place(std::size_t place);
    /// The answer to a scrape (see BridgeSettings::metrics).
    std::string metrics_text();
};

/// One of the server's threads and the clients it serves: an io context
/// run by a thread of its own (mx-bridge-ws), with a websocketpp endpoint
/// whose connections are this thread's only. Everything here runs on it
/// but `inbox` (under its mutex) and the atomics.
class ServerThread
{
public:
    // What the thread keeps of one client: its subscriptions, the channels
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
        std::size_t place = 0;  // in the metrics
    };

    /// What the metrics say of one client, as of the thread's last tick.
    struct ClientFigures
    {
        std::size_t held_bytes = 0;
        uint64_t dropped = 0;
    };

    ServerThread(BridgeServer::Impl& shared, std::size_t index);

    /// Starts running the io context (and the tick).
    void start();
    /// Hands a new connection, accepted into `connection`'s socket, to this thread.
    Connection new_connection();

    // The bus's side, from any thread.
    void post_topics(const std::map<std::string, uint32_t>& topics);
    void post_graph(const ConnectionGraph& graph);
    void post_frame(const std::shared_ptr<const BusFrame>& frame);

    BridgeServer::Impl& shared;
    const BridgeSettings& settings;
    const ClientBudget& budget;
    const std::size_t index;

    asio::io_context io;
    Server server;
    std::thread thread;
    /// Connections handed to this thread and not ended yet: which thread
    /// takes the next one.
    std::atomic<std::size_t> connections{0};
    /// Dropped before any thread saw them (see BridgeServer::deliver):
    /// each subscribed client is told, at the next tick.
    std::atomic<uint64_t> backlog_dropped_unreported{0};

    // What the bridge sends and holds for a client, and its closing (BridgeServer.cpp).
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

    // The bus's side: channels, the graph (BridgeServer.cpp), messages (BusDelivery.cpp).
    std::vector<Channel> active_channels() const;
    bool channel_active(uint32_t id) const;
    void set_topics(const std::map<std::string, uint32_t>& now);
    void set_graph(const ConnectionGraph& now);
    void drain();
    void deliver(const std::vector<std::shared_ptr<const BusFrame>>& frames, std::size_t first, std::size_t end);
    void send_bus_frames(Client& client, const Server::message_ptr& buffer, const std::vector<std::size_t>& sizes);

    // The tick; the page; the end (BridgeServer.cpp).
    void tick();
    void http(const Handle& handle);
    void shut();
    void run();

    // Only on the thread.
    asio::steady_timer timer{io};
    std::map<Handle, Client, std::owner_less<Handle>> clients;
    std::set<Handle, std::owner_less<Handle>> opening;  // accepted, handshake not done yet
    std::map<std::string, uint32_t> active;             // the topics served now
    ConnectionGraph graph;
    bool stopping = false;
    bool left_since_trim = false;
    /// The manager that the frames built for the bus's messages are made
    /// with: they belong to no connection, and each client that holds one
    /// counts it as its own (CountingMessageManager::shared_with).
    std::shared_ptr<BridgeConfig::con_msg_manager_type> frames_owner =
        std::make_shared<BridgeConfig::con_msg_manager_type>();

    std::mutex figures_mutex;  // guards what follows
    std::map<std::size_t, ClientFigures> figures;  // by place

    std::mutex inbox_mutex;  // guards what follows
    std::vector<std::shared_ptr<const BusFrame>> inbox;
    bool drain_posted = false;
};

}  // namespace moxel::bridge
