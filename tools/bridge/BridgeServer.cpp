#include "BridgeServer.h"

#include "ClientBudget.h"
#include "CountedMessages.h"
#include "LogThrottle.h"
#include "OriginPolicy.h"
#include "PageFiles.h"

#include "wire/WireMessage.h"

#include <websocketpp/server.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace moxel_bridge {
namespace {

using Server = websocketpp::server<BridgeConfig>;
using Connection = Server::connection_ptr;
using Handle = websocketpp::connection_hdl;
using Clock = std::chrono::steady_clock;
using MessageManager = BridgeConfig::con_msg_manager_type;
namespace opcode = websocketpp::frame::opcode;
namespace close_code = websocketpp::close::status;

constexpr auto warning_interval = std::chrono::seconds(1);
constexpr auto stop_bound = std::chrono::seconds(10);
// The least backlog of messages posted to the server's thread before the
// bus's messages are dropped there: room for a few of the largest.
constexpr std::size_t min_backlog = 16u * 1024u * 1024u;
// What a close frame's reason may hold.
constexpr std::size_t max_close_reason = 123;

std::string session_id()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()) + "-" +
           std::to_string(::getpid());
}

// The address part of "ADDRESS:PORT" or "[ADDRESS]:PORT", as a key of
// warnings that one host may set off many times.
std::string address_of(const std::string& endpoint)
{
    if (!endpoint.empty() && endpoint[0] == '[')
    {
        return endpoint.substr(1, endpoint.find(']') - 1);
    }
    return endpoint.substr(0, endpoint.rfind(':'));
}

}  // namespace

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

    void warn(LogThrottle& throttle, const std::string& key, const std::string& line)
    {
        uint64_t left_out = 0;
        if (throttle.admit(key, Clock::now(), left_out))
        {
            log(LogLevel::warning, line + (left_out > 0 ? " (" + std::to_string(left_out) +
                                                              " more such warning(s) were left out)"
                                                        : ""));
        }
    }

    Hold hold_of(const Client& client) const { return hold_now(client.connection, *client.hold); }

    // The largest frame the client may begin now, given what it holds
    // (and `pending`: what websocketpp is about to queue for it).
    void refresh_room(Client& client, const Hold& pending = {})
    {
        Hold hold = hold_of(client);
        hold.queued_bytes += pending.queued_bytes;
        hold.messages += pending.messages;
        client.connection->set_max_message_size(budget.frame_room(hold));
    }

    // A connection that is closing refuses the send with an error code,
    // which is all there is to know: its close handler comes next.
    void send_frame(Client& client, const std::string& payload, opcode::value op)
    {
        client.hold->sending = true;
        client.connection->send(payload, op);
        client.hold->sending = false;
        refresh_room(client);
    }

    static std::string text_of(const nlohmann::json& message)
    {
        return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }

    // Anything but the bus's messages: it must reach the client, so a
    // client whose budget it does not fit in, which has stopped reading, is
    // closed instead.
    void send_reply(Client& client, const nlohmann::json& message)
    {
        if (client.closing)
        {
            return;
        }
        const std::string text = text_of(message);
        if (!budget.takes_reply(hold_of(client), text.size()))
        {
            close_client(client, close_code::policy_violation,
                         "it does not read what it is sent: " + std::to_string(budget.bytes()) +
                             " bytes wait for it (--max-queue)");
            return;
        }
        send_frame(client, text, opcode::text);
    }

    // The bridge ends a client that went past one of its bounds: counted,
    // said in a warning, and nothing more done for it.
    void close_client(Client& client, websocketpp::close::status::value code, const std::string& reason)
    {
        if (client.closing)
        {
            return;
        }
        client.closing = true;
        ++closed_count;
        warn(closing_lines, address_of(client.endpoint),
             "moxel bridge: warning: closed the client at " + client.endpoint + " (" + std::to_string(code) +
                 "): " + reason);
        websocketpp::lib::error_code ec;
        client.connection->close(code, reason.substr(0, max_close_reason), ec);
    }

    // A fault of the client's: told in a status error; `malformed` ones
    // count towards closing it.
    void reject(Client& client, const std::string& message, bool malformed)
    {
        send_reply(client, status(Level::error, message));
        if (malformed && ++client.bad_frames == settings.max_bad_frames)
        {
            close_client(client, close_code::policy_violation,
                         "closed after " + std::to_string(settings.max_bad_frames) + " malformed frames");
        }
    }

    // Refuses a handshake with `status` and a body that says why.
    void refuse(const Connection& connection, websocketpp::http::status_code::value status, const std::string& body)
    {
        ++refused_count;
        connection->set_status(status);
        connection->append_header("Content-Type", "text/plain; charset=utf-8");
        connection->append_header("X-Content-Type-Options", "nosniff");
        connection->set_body(body);
    }

    bool validate(const Handle& handle)
    {
        const Connection connection = server.get_con_from_hdl(handle);
        const std::string origin = connection->get_request_header("Origin");
        const std::string host = connection->get_request_header("Host");
        if (!origin_policy->allows(origin, host))
        {
            const std::string page = printable(origin);
            refuse(connection, websocketpp::http::status_code::forbidden,
                   "moxel bridge: a page from " + page +
                       " may not connect; only the bridge's own page may (moxel bridge --allow-origin " + page +
                       " lets it in)\n");
            warn(refusal_lines, "origin " + page,
                 "moxel bridge: warning: refused a connection from a page of " + page + " (sent to " +
                     printable(host) + "): only the bridge's own page and the --allow-origin ones may connect; "
                     "to let it in: moxel bridge --allow-origin " + page);
            return false;
        }
        if (clients.size() + opening.size() >= settings.max_clients)
        {
            const std::string limit = std::to_string(settings.max_clients);
            refuse(connection, websocketpp::http::status_code::service_unavailable,
                   "moxel bridge serves " + limit + " clients already (--max-clients " + limit + ")\n");
            const std::string endpoint = connection->get_remote_endpoint();
            warn(refusal_lines, "clients " + address_of(endpoint),
                 "moxel bridge: warning: refused a connection from " + endpoint + ": " + limit +
                     " clients are served already (--max-clients " + limit + ")");
            return false;
        }
        for (const auto& requested : connection->get_requested_subprotocols())
        {
            if (requested == subprotocol)
            {
                connection->select_subprotocol(subprotocol);
                opening.insert(handle);
                return true;
            }
        }
        refuse(connection, websocketpp::http::status_code::bad_request,
               std::string("moxel bridge: the connection must ask for the subprotocol ") + subprotocol + "\n");
        return false;
    }

    void open(const Handle& handle)
    {
        opening.erase(handle);
        Client& client = clients[handle];
        client.connection = server.get_con_from_hdl(handle);
        client.hold = MessageManager::hold_of(client.connection->get_message(opcode::ping, 0));
        client.endpoint = client.connection->get_remote_endpoint();
        client_count = clients.size();
        // What every client gets first is not held against its budget: it
        // has done nothing yet, and the channels' advertisement is as large
        // as the bus makes it.
        send_frame(client, text_of(server_info(!settings.publish_topics.empty(), settings.metadata, session)),
                   opcode::text);
        send_frame(client, text_of(advertise(active_channels(), settings.schema_name, settings.schema)),
                   opcode::text);
        log(LogLevel::detail, "moxel bridge: a client connected from " + client.endpoint);
    }

    void close(const Handle& handle)
    {
        opening.erase(handle);
        const auto found = clients.find(handle);
        if (found != clients.end())
        {
            Client& client = found->second;
            // websocketpp itself ends a client whose frame is over its room.
            if (client.connection->get_local_close_code() == close_code::message_too_big)
            {
                close_client(client, close_code::message_too_big,
                             "it began a frame over the " + std::to_string(client.connection->get_max_message_size()) +
                                 " bytes it may send now (--max-queue, at most " +
                                 std::to_string(settings.max_frame) + ")");
            }
            log(LogLevel::detail, "moxel bridge: a client left (" + client.endpoint + ")");
            clients.erase(found);
            left_since_trim = true;
        }
        client_count = clients.size();
    }

    // websocketpp answers a ping when this says so; the pong counts against
    // the budget like anything else sent.
    bool ping(const Handle& handle, const std::string& payload)
    {
        const auto found = clients.find(handle);
        if (found == clients.end())
        {
            return true;
        }
        Client& client = found->second;
        if (client.closing)
        {
            return false;
        }
        if (!budget.takes_reply(hold_of(client), payload.size()))
        {
            close_client(client, close_code::policy_violation,
                         "it does not read the answers to its pings: " + std::to_string(budget.bytes()) +
                             " bytes wait for it (--max-queue)");
            return false;
        }
        refresh_room(client, Hold{payload.size(), 1, 0});
        return true;
    }

    std::vector<Channel> active_channels() const
    {
        std::vector<Channel> channels;
        for (const auto& [topic, id] : active)
        {
            channels.push_back({id, topic});
        }
        return channels;
    }

    bool channel_active(uint32_t id) const
    {
        return std::any_of(active.begin(), active.end(), [id](const auto& entry) { return entry.second == id; });
    }

    void message(const Handle& handle, const Server::message_ptr& frame)
    {
        const auto found = clients.find(handle);
        if (found == clients.end() || found->second.closing)
        {
            return;
        }
        Client& client = found->second;
        const std::string& payload = frame->get_payload();
        if (frame->get_opcode() != opcode::text)
        {
            binary(client, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
        }
        else if (payload.size() > ClientBudget::max_text_frame)
        {
            close_client(client, close_code::message_too_big,
                         "a text frame of " + std::to_string(payload.size()) + " bytes is over the limit of " +
                             std::to_string(ClientBudget::max_text_frame) + " bytes");
        }
        else
        {
            text(client, payload);
        }
        if (!client.closing)
        {
            refresh_room(client);
        }
    }

    void text(Client& client, const std::string& payload)
    {
        ClientRequest request;
        if (const std::string fault = parse_client_text(payload, request); !fault.empty())
        {
            reject(client, fault, true);
            return;
        }
        switch (request.op)
        {
        case ClientRequest::Op::subscribe:
            for (const auto& subscription : request.subscriptions)
            {
                if (client.closing)
                {
                    return;
                }
                subscribe(client, subscription);
            }
            break;
        case ClientRequest::Op::unsubscribe:
            for (const uint32_t id : request.ids)
            {
                const auto subscription = client.subscriptions.find(id);
                if (client.closing)
                {
                    return;
                }
                if (subscription == client.subscriptions.end())
                {
                    reject(client, "cannot unsubscribe " + std::to_string(id) + ": no such subscription", true);
                    continue;
                }
                client.by_channel.erase(subscription->second);
                client.subscriptions.erase(subscription);
            }
            break;
        case ClientRequest::Op::advertise:
            for (const auto& channel : request.channels)
            {
                if (client.closing)
                {
                    return;
                }
                client_advertise(client, channel);
            }
            break;
        case ClientRequest::Op::unadvertise:
            for (const uint32_t id : request.ids)
            {
                if (client.closing)
                {
                    return;
                }
                if (client.channels.erase(id) == 0)
                {
                    reject(client,
                           "cannot unadvertise client channel " + std::to_string(id) + ": it was never advertised",
                           true);
                }
            }
            break;
        case ClientRequest::Op::subscribe_graph:
            client.graph = true;
            send_reply(client, connection_graph_update(graph, ConnectionGraph{}));
            break;
        case ClientRequest::Op::unsubscribe_graph:
            client.graph = false;
            break;
        }
    }

    // One subscription per channel: a message of the bus then costs one
    // frame per client, however many ids a client asks for.
    void subscribe(Client& client, const ClientRequest::Subscription& subscription)
    {
        const std::string channel = std::to_string(subscription.channel_id);
        if (!channel_active(subscription.channel_id))
        {
            reject(client, "cannot subscribe to channel " + channel + ": no such channel is advertised", true);
        }
        else if (client.subscriptions.count(subscription.id) > 0)
        {
            reject(client, "subscription id " + std::to_string(subscription.id) + " is in use already", true);
        }
        else if (const auto held = client.by_channel.find(subscription.channel_id); held != client.by_channel.end())
        {
            reject(client,
                   "cannot subscribe to channel " + channel + " again: subscription " +
                       std::to_string(held->second) + " has it already",
                   true);
        }
        else if (client.subscriptions.size() >= ClientBudget::max_subscriptions)
        {
            close_client(client, close_code::policy_violation,
                         "it asked for more than " + std::to_string(ClientBudget::max_subscriptions) +
                             " subscriptions");
        }
        else
        {
            client.subscriptions[subscription.id] = subscription.channel_id;
            client.by_channel[subscription.channel_id] = subscription.id;
        }
    }

    void client_advertise(Client& client, const ClientRequest::ClientChannel& channel)
    {
        if (channel.topic.size() > ClientBudget::max_topic_length)
        {
            reject(client,
                   "cannot advertise client channel " + std::to_string(channel.id) + ": its topic is longer than " +
                       std::to_string(ClientBudget::max_topic_length) + " bytes",
                   true);
            return;
        }
        if (client.channels.size() + client.refused_advertisements >= ClientBudget::max_client_channels)
        {
            close_client(client, close_code::policy_violation,
                         "it advertised more than " + std::to_string(ClientBudget::max_client_channels) +
                             " client channels");
            return;
        }
        const std::string name = "client channel " + std::to_string(channel.id) + " on \"" + channel.topic + "\"";
        if (settings.publish_topics.empty())
        {
            ++client.refused_advertisements;
            reject(client,
                   "cannot advertise " + name +
                       ": moxel bridge takes no messages from clients (--allow-publish names none)",
                   false);
        }
        else if (client.channels.count(channel.id) > 0)
        {
            reject(client, "cannot advertise " + name + ": the id is advertised already", true);
        }
        else if (channel.encoding != message_encoding)
        {
            reject(client, "cannot advertise " + name + ": its encoding \"" + channel.encoding +
                               "\" is not served (only cdr)",
                   true);
        }
        else
        {
            const bool allowed = settings.publish_topics.count(channel.topic) > 0;
            client.channels[channel.id] = {channel.topic, allowed};
            if (!allowed)
            {
                reject(client, topic_refused(channel.topic), false);
            }
        }
    }

    static std::string topic_refused(const std::string& topic)
    {
        return "publishing on \"" + topic + "\" is not allowed: moxel bridge --allow-publish does not name it";
    }

    void binary(Client& client, const uint8_t* bytes, std::size_t length)
    {
        ClientMessage message;
        if (const std::string fault = parse_client_binary(bytes, length, message); !fault.empty())
        {
            reject(client, fault, true);
            return;
        }
        const auto channel = client.channels.find(message.channel_id);
        if (channel == client.channels.end())
        {
            reject(client,
                   "a message for client channel " + std::to_string(message.channel_id) +
                       ", which this client never advertised",
                   true);
            return;
        }
        const auto& [topic, allowed] = channel->second;
        if (!allowed)
        {
            reject(client, topic_refused(topic), false);
            return;
        }
        moxel::BusMessage decoded;
        if (const std::string fault = moxel::detail::read_bus_message(message.payload, message.length, decoded);
            !fault.empty())
        {
            reject(client, "the message on \"" + topic + "\" is not one moxel::BusMessage in CDR: " + fault, true);
            return;
        }
        OutgoingMessage outgoing{topic,
                                 std::move(decoded.source()),
                                 std::move(decoded.dest()),
                                 std::move(decoded.type()),
                                 std::move(decoded.aux1()),
                                 std::move(decoded.aux2()),
                                 std::move(decoded.data())};
        if (!publish(std::move(outgoing)))
        {
            send_reply(client, status(Level::warning, "a message on \"" + topic +
                                                          "\" was dropped: the bus takes messages slower than they come"));
        }
    }

    void set_topics(const std::vector<std::string>& topics)
    {
        std::map<std::string, uint32_t> now;
        std::vector<Channel> added;
        for (const auto& topic : topics)
        {
            auto id = channel_ids.find(topic);
            if (id == channel_ids.end())
            {
                id = channel_ids.emplace(topic, next_channel++).first;
            }
            now[topic] = id->second;
            if (active.count(topic) == 0)
            {
                added.push_back({id->second, topic});
            }
        }
        std::vector<uint32_t> removed;
        for (const auto& [topic, id] : active)
        {
            if (now.count(topic) == 0)
            {
                removed.push_back(id);
            }
        }
        active = std::move(now);
        for (auto& [handle, client] : clients)
        {
            if (!removed.empty())
            {
                send_reply(client, unadvertise(removed));
                for (const uint32_t id : removed)
                {
                    if (const auto subscription = client.by_channel.find(id); subscription != client.by_channel.end())
                    {
                        client.subscriptions.erase(subscription->second);
                        client.by_channel.erase(subscription);
                    }
                }
            }
            if (!added.empty())
            {
                send_reply(client, advertise(added, settings.schema_name, settings.schema));
            }
        }
    }

    void set_graph(const ConnectionGraph& now)
    {
        if (now == graph)
        {
            return;
        }
        for (auto& [handle, client] : clients)
        {
            if (client.graph)
            {
                send_reply(client, connection_graph_update(now, graph));
            }
        }
        graph = now;
    }

    void deliver(const std::string& topic, uint64_t reception_time_ns, const std::vector<uint8_t>& wire)
    {
        const auto channel = active.find(topic);
        if (channel == active.end())
        {
            return;
        }
        const std::size_t size = message_data_header_size + wire.size();
        for (auto& [handle, client] : clients)
        {
            const auto subscription = client.by_channel.find(channel->second);
            if (client.closing || subscription == client.by_channel.end())
            {
                continue;
            }
            if (!budget.takes_bus_message(hold_of(client), size))
            {
                ++client.dropped;
                ++client.dropped_unreported;
                ++dropped;
                continue;
            }
            send_frame(client, message_data_frame(subscription->second, reception_time_ns, wire.data(), wire.size()),
                       opcode::binary);
        }
    }

    // Once a second: each client that lost messages since the last time is
    // told; the clients' room to send is measured again (their queues
    // drain with no call of ours); what clients that left held goes back to
    // the system.
    void tick()
    {
        if (stopping)
        {
            return;
        }
        const uint64_t backlog_dropped = backlog_dropped_unreported.exchange(0);
        for (auto& [handle, client] : clients)
        {
            if (client.closing)
            {
                continue;
            }
            if (backlog_dropped > 0 && !client.by_channel.empty())
            {
                send_reply(client, status(Level::warning,
                                          std::to_string(backlog_dropped) +
                                              " message(s) of the bus were dropped in the last second before "
                                              "reaching any client: the bridge fell behind the bus"));
            }
            if (client.dropped_unreported > 0)
            {
                send_reply(client, status(Level::warning,
                                          std::to_string(client.dropped_unreported) +
                                              " message(s) to this client were dropped in the last second (" +
                                              std::to_string(client.dropped) + " in all): more than " +
                                              std::to_string(settings.max_queue) +
                                              " bytes were waiting to be sent to it (--max-queue)"));
                client.dropped_unreported = 0;
            }
            if (!client.closing)
            {
                refresh_room(client);
            }
        }
        if (left_since_trim)
        {
#if defined(__GLIBC__)
            ::malloc_trim(0);
#endif
            left_since_trim = false;
        }
        timer.expires_after(warning_interval);
        timer.async_wait([this](const std::error_code& ec) {
            if (!ec)
            {
                tick();
            }
        });
    }

    void http(const Handle& handle)
    {
        const Connection connection = server.get_con_from_hdl(handle);
        const std::string method = connection->get_request().get_method();
        const PageAnswer answer =
            page_answer(method, connection->get_resource(), settings.page_folder, settings.page_searched);
        connection->append_header("X-Content-Type-Options", "nosniff");
        connection->append_header("Cache-Control", "no-cache");
        connection->append_header("Content-Type", answer.content_type);
        connection->set_status(static_cast<websocketpp::http::status_code::value>(answer.status));
        if (method == "HEAD")
        {
            // The length that GET would get, and no body.
            connection->set_body("");
            connection->replace_header("Content-Length", std::to_string(answer.body.size()));
        }
        else
        {
            connection->set_body(answer.body);
        }
    }

    void shut()
    {
        stopping = true;
        timer.cancel();
        websocketpp::lib::error_code ec;
        server.stop_listening(ec);
        for (auto& [handle, client] : clients)
        {
            server.close(handle, close_code::going_away, "moxel bridge is stopping", ec);
        }
    }
};

BridgeServer::BridgeServer(BridgeSettings settings, PublishFunction publish, LogFunction log)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(publish), std::move(log)))
{
    Impl& impl = *impl_;
    Server& server = impl.server;
    server.clear_access_channels(websocketpp::log::alevel::all);
    server.clear_error_channels(websocketpp::log::elevel::all);
    server.init_asio(&impl.io);
    server.set_reuse_addr(true);
    // Frames go out as they are made: with Nagle's algorithm a small frame
    // waits for the client's delayed acknowledgment (40 ms).
    server.set_tcp_post_init_handler([&impl](Handle handle) {
        std::error_code ec;
        impl.server.get_con_from_hdl(handle)->get_socket().set_option(asio::ip::tcp::no_delay(true), ec);
    });
    // Until a connection is open and has its own room (ClientBudget::frame_room).
    server.set_max_message_size(std::min(impl.settings.max_frame, impl.settings.max_queue));
    server.set_max_http_body_size(64 * 1024);
    server.set_close_handshake_timeout(2000);
    server.set_validate_handler([&impl](Handle handle) { return impl.validate(handle); });
    server.set_open_handler([&impl](Handle handle) { impl.open(handle); });
    server.set_close_handler([&impl](Handle handle) { impl.close(handle); });
    server.set_fail_handler([&impl](Handle handle) { impl.close(handle); });
    server.set_message_handler(
        [&impl](Handle handle, const Server::message_ptr& frame) { impl.message(handle, frame); });
    server.set_ping_handler([&impl](Handle handle, const std::string& payload) { return impl.ping(handle, payload); });
    server.set_http_handler([&impl](Handle handle) { impl.http(handle); });

    std::error_code ec;
    const asio::ip::address address = asio::ip::make_address(impl.settings.address, ec);
    if (ec)
    {
        throw std::runtime_error("moxel bridge: \"" + impl.settings.address + "\" is not an IP address to listen on");
    }
    server.listen(asio::ip::tcp::endpoint(address, impl.settings.port), ec);
    if (!ec)
    {
        impl.bound_port = server.get_local_endpoint(ec).port();
    }
    if (ec)
    {
        throw std::runtime_error("moxel bridge: cannot listen on " + impl.settings.address + " port " +
                                 std::to_string(impl.settings.port) + ": " + ec.message());
    }
    impl.origin_policy.emplace(impl.settings.address, impl.bound_port, impl.settings.extra_origins,
                               impl.settings.machine_name);
    server.start_accept();
    impl.tick();
    impl.thread = std::thread([&impl] {
        // A throw of a handler ends only that handler's work, never the server.
        while (true)
        {
            try
            {
                impl.io.run();
                return;
            }
            catch (const std::exception& error)
            {
                impl.log(LogLevel::warning, std::string("moxel bridge: warning: ") + error.what());
            }
        }
    });
}

BridgeServer::~BridgeServer()
{
    stop();
}

uint16_t BridgeServer::port() const
{
    return impl_->bound_port;
}

std::vector<std::string> BridgeServer::allowed_origins() const
{
    return impl_->origin_policy->fixed_origins();
}

void BridgeServer::set_topics(const std::vector<std::string>& topics)
{
    asio::post(impl_->io, [impl = impl_.get(), topics] { impl->set_topics(topics); });
}

void BridgeServer::set_graph(const ConnectionGraph& graph)
{
    asio::post(impl_->io, [impl = impl_.get(), graph] { impl->set_graph(graph); });
}

void BridgeServer::deliver(const std::string& topic, uint64_t reception_time_ns, std::vector<uint8_t>&& wire)
{
    Impl* impl = impl_.get();
    const std::size_t size = wire.size() + topic.size();
    // One message always goes, however large: the bound is on a backlog.
    const std::size_t before = impl->in_flight.fetch_add(size);
    if (before > 0 && before + size > std::max(impl->settings.max_queue, min_backlog))
    {
        impl->in_flight -= size;
        ++impl->dropped;
        ++impl->backlog_dropped_unreported;
        return;
    }
    asio::post(impl->io, [impl, topic, reception_time_ns, size, wire = std::move(wire)] {
        impl->in_flight -= size;
        impl->deliver(topic, reception_time_ns, wire);
    });
}

void BridgeServer::stop()
{
    Impl& impl = *impl_;
    if (!impl.thread.joinable())
    {
        return;
    }
    asio::post(impl.io, [&impl] { impl.shut(); });
    // The closes end once each client answered, or at websocketpp's close
    // timeout; a thread that is still busy then is stopped.
    auto ended = std::async(std::launch::async, [&impl] { impl.thread.join(); });
    if (ended.wait_for(stop_bound) != std::future_status::ready)
    {
        impl.io.stop();
    }
    ended.wait();
}

BridgeServer::Counts BridgeServer::counts() const
{
    return {impl_->client_count.load(), impl_->dropped.load(), impl_->closed_count.load(),
            impl_->refused_count.load()};
}

}  // namespace moxel_bridge
