#include "BridgeServer.h"

#include "wire/WireMessage.h"

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace moxel_bridge {
namespace {

using Server = websocketpp::server<websocketpp::config::asio>;
using Connection = Server::connection_ptr;
using Handle = websocketpp::connection_hdl;
using Clock = std::chrono::steady_clock;
namespace opcode = websocketpp::frame::opcode;

constexpr auto warning_interval = std::chrono::seconds(1);
constexpr auto stop_bound = std::chrono::seconds(10);
// The least backlog of messages posted to the server's thread before the
// bus's messages are dropped there: room for a few of the largest.
constexpr std::size_t min_backlog = 16u * 1024u * 1024u;

std::string content_type_of(const std::string& path)
{
    static const std::map<std::string, std::string> types{
        {".html", "text/html; charset=utf-8"},     {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},       {".json", "application/json"},
        {".map", "application/json"},              {".svg", "image/svg+xml"},
        {".png", "image/png"},                     {".jpg", "image/jpeg"},
        {".ico", "image/x-icon"},                  {".wasm", "application/wasm"},
        {".txt", "text/plain; charset=utf-8"},     {".idl", "text/plain; charset=utf-8"},
    };
    const auto dot = path.rfind('.');
    const auto slash = path.rfind('/');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
    {
        const auto found = types.find(path.substr(dot));
        if (found != types.end())
        {
            return found->second;
        }
    }
    return "application/octet-stream";
}

// The file of the page folder that `resource` names, or "" when it names
// none: anything with "..", a backslash or a NUL, and anything that resolves
// (through links too) outside the folder, is refused.
std::string page_file(const std::string& folder, std::string resource)
{
    resource = resource.substr(0, resource.find_first_of("?#"));
    if (resource.empty() || resource[0] != '/' || resource.find("..") != std::string::npos ||
        resource.find('\\') != std::string::npos || resource.find('\0') != std::string::npos)
    {
        return "";
    }
    if (resource.back() == '/')
    {
        resource += "index.html";
    }
    char root[PATH_MAX];
    char target[PATH_MAX];
    if (::realpath(folder.c_str(), root) == nullptr || ::realpath((folder + resource).c_str(), target) == nullptr)
    {
        return "";
    }
    const std::string inside = std::string(root) + "/";
    struct stat info{};
    if (std::string(target).rfind(inside, 0) != 0 || ::stat(target, &info) != 0 || !S_ISREG(info.st_mode))
    {
        return "";
    }
    return target;
}

std::string session_id()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()) + "-" +
           std::to_string(::getpid());
}

}  // namespace

struct BridgeServer::Impl
{
    // What the server keeps of one client: its subscriptions, the channels
    // it advertised, and what it was not sent.
    struct Client
    {
        Connection connection;
        std::map<uint32_t, uint32_t> subscriptions;                // subscription id -> channel id
        std::map<uint32_t, std::set<uint32_t>> by_channel;         // channel id -> subscription ids
        std::map<uint32_t, std::pair<std::string, bool>> channels;  // client channel -> topic, allowed
        bool graph = false;
        unsigned bad_frames = 0;
        uint64_t dropped = 0;
        uint64_t dropped_unreported = 0;
    };

    BridgeSettings settings;
    PublishFunction publish;
    LogFunction log;
    std::string session = session_id();

    asio::io_context io;
    Server server;
    asio::steady_timer timer{io};
    std::thread thread;
    uint16_t bound_port = 0;

    // Only on the server's thread.
    std::map<Handle, Client, std::owner_less<Handle>> clients;
    std::map<std::string, uint32_t> channel_ids;  // every topic ever served keeps its id
    std::map<std::string, uint32_t> active;       // the topics served now
    uint32_t next_channel = 1;
    ConnectionGraph graph;
    bool stopping = false;

    // Bytes posted by `deliver` that the server's thread has not sent yet:
    // bounded, so that a stalled server thread cannot hoard the bus's messages.
    std::atomic<std::size_t> in_flight{0};
    std::atomic<uint64_t> dropped{0};
    /// Dropped before the server's thread saw them (see BridgeServer::deliver):
    /// every subscribed client is told, at the next tick.
    std::atomic<uint64_t> backlog_dropped_unreported{0};
    std::atomic<uint64_t> client_count{0};

    Impl(BridgeSettings s, PublishFunction p, LogFunction l)
        : settings(std::move(s)), publish(std::move(p)), log(std::move(l))
    {
    }

    // A connection that is closing refuses the send with an error code,
    // which is all there is to know: its close handler comes next.
    static void send_text(Client& client, const nlohmann::json& message)
    {
        client.connection->send(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), opcode::text);
    }

    // A fault of the client's: told in a status error; `malformed` ones
    // count towards closing it.
    void reject(const Handle& handle, Client& client, const std::string& message, bool malformed)
    {
        // A client that does not read its replies gets no more of them.
        if (client.connection->get_buffered_amount() <= settings.max_queue)
        {
            send_text(client, status(Level::error, message));
        }
        if (malformed && ++client.bad_frames == settings.max_bad_frames)
        {
            websocketpp::lib::error_code ec;
            server.close(handle, websocketpp::close::status::policy_violation,
                         "closed after " + std::to_string(settings.max_bad_frames) + " malformed frames", ec);
        }
    }

    bool validate(const Handle& handle)
    {
        const Connection connection = server.get_con_from_hdl(handle);
        const std::string origin = connection->get_request_header("Origin");
        if (!origin.empty())
        {
            bool allowed = false;
            for (const auto& own : origins())
            {
                allowed = allowed || origin == own;
            }
            if (!allowed)
            {
                connection->set_status(websocketpp::http::status_code::forbidden);
                connection->set_body("moxel bridge: a page from " + origin +
                                     " may not connect; only the bridge's own page may\n");
                log("moxel bridge: refused a connection from a page of " + origin);
                return false;
            }
        }
        for (const auto& requested : connection->get_requested_subprotocols())
        {
            if (requested == subprotocol)
            {
                connection->select_subprotocol(subprotocol);
                return true;
            }
        }
        connection->set_status(websocketpp::http::status_code::bad_request);
        connection->set_body(std::string("moxel bridge: the connection must ask for the subprotocol ") + subprotocol +
                             "\n");
        return false;
    }

    std::vector<std::string> origins() const
    {
        const std::string port = std::to_string(bound_port);
        std::vector<std::string> list{"http://" + settings.address + ":" + port};
        if (settings.address == "127.0.0.1")
        {
            list.push_back("http://localhost:" + port);
        }
        list.insert(list.end(), settings.extra_origins.begin(), settings.extra_origins.end());
        return list;
    }

    void open(const Handle& handle)
    {
        Client& client = clients[handle];
        client.connection = server.get_con_from_hdl(handle);
        client_count = clients.size();
        send_text(client, server_info(!settings.publish_topics.empty(), settings.metadata, session));
        send_text(client, advertise(active_channels(), settings.schema_name, settings.schema));
        log("moxel bridge: a client connected from " + client.connection->get_remote_endpoint());
    }

    void close(const Handle& handle)
    {
        const auto found = clients.find(handle);
        if (found != clients.end())
        {
            log("moxel bridge: a client left (" + found->second.connection->get_remote_endpoint() + ")");
            clients.erase(found);
        }
        client_count = clients.size();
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
        for (const auto& entry : active)
        {
            if (entry.second == id)
            {
                return true;
            }
        }
        return false;
    }

    void message(const Handle& handle, const Server::message_ptr& frame)
    {
        const auto found = clients.find(handle);
        if (found == clients.end())
        {
            return;
        }
        Client& client = found->second;
        const std::string& payload = frame->get_payload();
        if (payload.size() > settings.max_frame)
        {
            reject(handle, client,
                   "a frame of " + std::to_string(payload.size()) + " bytes is over the limit of " +
                       std::to_string(settings.max_frame) + " bytes",
                   true);
            return;
        }
        if (frame->get_opcode() == opcode::text)
        {
            text(handle, client, payload);
        }
        else
        {
            binary(handle, client, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
        }
    }

    void text(const Handle& handle, Client& client, const std::string& payload)
    {
        ClientRequest request;
        if (const std::string fault = parse_client_text(payload, request); !fault.empty())
        {
            reject(handle, client, fault, true);
            return;
        }
        switch (request.op)
        {
        case ClientRequest::Op::subscribe:
            for (const auto& subscription : request.subscriptions)
            {
                if (!channel_active(subscription.channel_id))
                {
                    reject(handle, client,
                           "cannot subscribe to channel " + std::to_string(subscription.channel_id) +
                               ": no such channel is advertised",
                           true);
                }
                else if (client.subscriptions.count(subscription.id) > 0)
                {
                    reject(handle, client,
                           "subscription id " + std::to_string(subscription.id) + " is in use already", true);
                }
                else
                {
                    client.subscriptions[subscription.id] = subscription.channel_id;
                    client.by_channel[subscription.channel_id].insert(subscription.id);
                }
            }
            break;
        case ClientRequest::Op::unsubscribe:
            for (const uint32_t id : request.ids)
            {
                const auto subscription = client.subscriptions.find(id);
                if (subscription == client.subscriptions.end())
                {
                    reject(handle, client, "cannot unsubscribe " + std::to_string(id) + ": no such subscription",
                           true);
                    continue;
                }
                forget_subscription(client, subscription->second, id);
                client.subscriptions.erase(subscription);
            }
            break;
        case ClientRequest::Op::advertise:
            client_advertise(handle, client, request);
            break;
        case ClientRequest::Op::unadvertise:
            for (const uint32_t id : request.ids)
            {
                if (client.channels.erase(id) == 0)
                {
                    reject(handle, client,
                           "cannot unadvertise client channel " + std::to_string(id) + ": it was never advertised",
                           true);
                }
            }
            break;
        case ClientRequest::Op::subscribe_graph:
            client.graph = true;
            send_text(client, connection_graph_update(graph, ConnectionGraph{}));
            break;
        case ClientRequest::Op::unsubscribe_graph:
            client.graph = false;
            break;
        }
    }

    static void forget_subscription(Client& client, uint32_t channel, uint32_t id)
    {
        auto& ids = client.by_channel[channel];
        ids.erase(id);
        if (ids.empty())
        {
            client.by_channel.erase(channel);
        }
    }

    void client_advertise(const Handle& handle, Client& client, const ClientRequest& request)
    {
        for (const auto& channel : request.channels)
        {
            const std::string name = "client channel " + std::to_string(channel.id) + " on \"" + channel.topic + "\"";
            if (settings.publish_topics.empty())
            {
                reject(handle, client, "cannot advertise " + name + ": moxel bridge takes no messages from clients "
                                           "(--allow-publish names none)", false);
            }
            else if (client.channels.count(channel.id) > 0)
            {
                reject(handle, client, "cannot advertise " + name + ": the id is advertised already", true);
            }
            else if (channel.encoding != message_encoding)
            {
                reject(handle, client,
                       "cannot advertise " + name + ": its encoding \"" + channel.encoding +
                           "\" is not served (only cdr)",
                       true);
            }
            else
            {
                const bool allowed = settings.publish_topics.count(channel.topic) > 0;
                client.channels[channel.id] = {channel.topic, allowed};
                if (!allowed)
                {
                    reject(handle, client, topic_refused(channel.topic), false);
                }
            }
        }
    }

    static std::string topic_refused(const std::string& topic)
    {
        return "publishing on \"" + topic + "\" is not allowed: moxel bridge --allow-publish does not name it";
    }

    void binary(const Handle& handle, Client& client, const uint8_t* bytes, std::size_t length)
    {
        ClientMessage message;
        if (const std::string fault = parse_client_binary(bytes, length, message); !fault.empty())
        {
            reject(handle, client, fault, true);
            return;
        }
        const auto channel = client.channels.find(message.channel_id);
        if (channel == client.channels.end())
        {
            reject(handle, client,
                   "a message for client channel " + std::to_string(message.channel_id) +
                       ", which this client never advertised",
                   true);
            return;
        }
        const auto& [topic, allowed] = channel->second;
        if (!allowed)
        {
            reject(handle, client, topic_refused(topic), false);
            return;
        }
        moxel::BusMessage decoded;
        if (const std::string fault = moxel::detail::read_bus_message(message.payload, message.length, decoded);
            !fault.empty())
        {
            reject(handle, client, "the message on \"" + topic + "\" is not one moxel::BusMessage in CDR: " + fault,
                   true);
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
            send_text(client, status(Level::warning, "a message on \"" + topic +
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
                send_text(client, unadvertise(removed));
                for (const uint32_t id : removed)
                {
                    for (const uint32_t subscription : client.by_channel[id])
                    {
                        client.subscriptions.erase(subscription);
                    }
                    client.by_channel.erase(id);
                }
            }
            if (!added.empty())
            {
                send_text(client, advertise(added, settings.schema_name, settings.schema));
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
                send_text(client, connection_graph_update(now, graph));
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
        for (auto& [handle, client] : clients)
        {
            const auto subscriptions = client.by_channel.find(channel->second);
            if (subscriptions == client.by_channel.end())
            {
                continue;
            }
            for (const uint32_t id : subscriptions->second)
            {
                if (client.connection->get_buffered_amount() > settings.max_queue)
                {
                    ++client.dropped;
                    ++client.dropped_unreported;
                    ++dropped;
                    continue;
                }
                client.connection->send(message_data_frame(id, reception_time_ns, wire.data(), wire.size()),
                                        opcode::binary);
            }
        }
    }

    // Once a second: each client that lost messages since the last time is told.
    void tick()
    {
        if (stopping)
        {
            return;
        }
        const uint64_t backlog_dropped = backlog_dropped_unreported.exchange(0);
        for (auto& [handle, client] : clients)
        {
            if (backlog_dropped > 0 && !client.by_channel.empty())
            {
                send_text(client, status(Level::warning,
                                         std::to_string(backlog_dropped) +
                                             " message(s) of the bus were dropped in the last second before "
                                             "reaching any client: the bridge fell behind the bus"));
            }
            if (client.dropped_unreported > 0)
            {
                send_text(client, status(Level::warning,
                                         std::to_string(client.dropped_unreported) +
                                             " message(s) to this client were dropped in the last second (" +
                                             std::to_string(client.dropped) + " in all): more than " +
                                             std::to_string(settings.max_queue) +
                                             " bytes were waiting to be sent to it (--max-queue)"));
                client.dropped_unreported = 0;
            }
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
        connection->append_header("X-Content-Type-Options", "nosniff");
        connection->append_header("Cache-Control", "no-cache");
        if (method != "GET" && method != "HEAD")
        {
            connection->set_status(websocketpp::http::status_code::method_not_allowed);
            connection->append_header("Content-Type", "text/plain; charset=utf-8");
            connection->set_body("moxel bridge serves its page to GET only\n");
            return;
        }
        const std::string resource = connection->get_resource();
        if (settings.page_folder.empty())
        {
            connection->set_status(websocketpp::http::status_code::not_found);
            connection->append_header("Content-Type", "text/plain; charset=utf-8");
            connection->set_body("moxel bridge: no page to serve: none was found in " + settings.page_searched +
                                 " (the WebSocket is served all the same)\n");
            return;
        }
        const std::string file = page_file(settings.page_folder, resource);
        std::ifstream in(file, std::ios::binary);
        if (file.empty() || !in)
        {
            connection->set_status(websocketpp::http::status_code::not_found);
            connection->append_header("Content-Type", "text/plain; charset=utf-8");
            connection->set_body("moxel bridge: no such file\n");
            return;
        }
        std::ostringstream body;
        body << in.rdbuf();
        connection->set_status(websocketpp::http::status_code::ok);
        connection->append_header("Content-Type", content_type_of(file));
        connection->set_body(method == "HEAD" ? std::string() : body.str());
    }

    void shut()
    {
        stopping = true;
        timer.cancel();
        websocketpp::lib::error_code ec;
        server.stop_listening(ec);
        for (auto& [handle, client] : clients)
        {
            server.close(handle, websocketpp::close::status::going_away, "moxel bridge is stopping", ec);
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
    // Beyond our own limit, so that an oversize frame is answered with a
    // status error; websocketpp itself closes a client at twice the limit.
    server.set_max_message_size(2 * impl.settings.max_frame);
    server.set_max_http_body_size(64 * 1024);
    server.set_close_handshake_timeout(2000);
    server.set_validate_handler([&impl](Handle handle) { return impl.validate(handle); });
    server.set_open_handler([&impl](Handle handle) { impl.open(handle); });
    server.set_close_handler([&impl](Handle handle) { impl.close(handle); });
    server.set_fail_handler([&impl](Handle handle) { impl.close(handle); });
    server.set_message_handler(
        [&impl](Handle handle, const Server::message_ptr& frame) { impl.message(handle, frame); });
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
                impl.log(std::string("moxel bridge: warning: ") + error.what());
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
    return impl_->origins();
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
    return {impl_->client_count.load(), impl_->dropped.load()};
}

}  // namespace moxel_bridge
