#include "BridgeServerImpl.h"

#include "PageFiles.h"
#include "common/ThreadName.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <stdexcept>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace moxel::bridge {
namespace {

using Clock = std::chrono::steady_clock;
using MessageManager = BridgeConfig::con_msg_manager_type;

constexpr auto warning_interval = std::chrono::seconds(1);
constexpr auto stop_bound = std::chrono::seconds(10);
// The least backlog of messages posted to the server's thread before the
// bus's messages are dropped there: room for a few of the largest.
constexpr std::size_t min_backlog = 16u * 1024u * 1024u;
// What a close frame's reason may hold.
constexpr std::size_t max_close_reason = 123;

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

std::string session_id()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()) + "-" +
           std::to_string(::getpid());
}

// The largest frame the client may begin now, given what it holds
// (and `pending`: what websocketpp is about to queue for it).
void ServerThread::refresh_room(Client& client, const Hold& pending)
{
    Hold hold = hold_of(client);
    hold.queued_bytes += pending.queued_bytes;
    hold.messages += pending.messages;
    client.connection->set_max_message_size(budget.frame_room(hold));
}

// A connection that is closing refuses the send with an error code,
// which is all there is to know: its close handler comes next.
void ServerThread::send_frame(Client& client, const std::string& payload, opcode::value op)
{
    client.hold->sending = true;
    client.connection->send(payload, op);
    client.hold->sending = false;
    refresh_room(client);
}

std::string ServerThread::text_of(const nlohmann::json& message)
{
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Anything but the bus's messages: it must reach the client, so a
// client whose budget it does not fit in, which has stopped reading, is
// closed instead.
void ServerThread::send_reply(Client& client, const nlohmann::json& message)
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
void ServerThread::close_client(Client& client, close_code::value code, const std::string& reason)
{
    if (client.closing)
    {
        return;
    }
    client.closing = true;
    ++shared.closed_count;
    shared.warn(shared.closing_lines, address_of(client.endpoint),
         "moxel bridge: warning: closed the client at " + client.endpoint + " (" + std::to_string(code) +
             "): " + reason);
    websocketpp::lib::error_code ec;
    client.connection->close(code, reason.substr(0, max_close_reason), ec);
}

// A fault of the client's: told in a status error; `malformed` ones
// count towards closing it.
void ServerThread::reject(Client& client, const std::string& message, bool malformed)
{
    send_reply(client, status(Level::error, message));
    if (malformed && ++client.bad_frames == settings.max_bad_frames)
    {
        close_client(client, close_code::policy_violation,
                     "closed after " + std::to_string(settings.max_bad_frames) + " malformed frames");
    }
}

// Refuses a handshake with `status` and a body that says why.
void ServerThread::refuse(const Connection& connection, websocketpp::http::status_code::value status,
                                const std::string& body)
{
    ++shared.refused_count;
    connection->set_status(status);
    connection->append_header("Content-Type", "text/plain; charset=utf-8");
    connection->append_header("X-Content-Type-Options", "nosniff");
    connection->set_body(body);
}

bool ServerThread::validate(const Handle& handle)
{
    const Connection connection = server.get_con_from_hdl(handle);
    const std::string origin = connection->get_request_header("Origin");
    const std::string host = connection->get_request_header("Host");
    if (!shared.origin_policy->allows(origin, host))
    {
        const std::string page = printable(origin);
        refuse(connection, websocketpp::http::status_code::forbidden,
               "moxel bridge: a page from " + page +
                   " may not connect; only the bridge's own page may (moxel bridge --allow-origin " + page +
                   " lets it in)\n");
        shared.warn(shared.refusal_lines, "origin " + page,
             "moxel bridge: warning: refused a connection from a page of " + page + " (sent to " +
                 printable(host) + "): only the bridge's own page and the --allow-origin ones may connect; "
                 "to let it in: moxel bridge --allow-origin " + page);
        return false;
    }
    if (shared.admitted.fetch_add(1) >= settings.max_clients)
    {
        --shared.admitted;
        const std::string limit = std::to_string(settings.max_clients);
        refuse(connection, websocketpp::http::status_code::service_unavailable,
               "moxel bridge serves " + limit + " clients already (--max-clients " + limit + ")\n");
        const std::string endpoint = connection->get_remote_endpoint();
        shared.warn(shared.refusal_lines, "clients " + address_of(endpoint),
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
    --shared.admitted;
    refuse(connection, websocketpp::http::status_code::bad_request,
           std::string("moxel bridge: the connection must ask for the subprotocol ") + subprotocol + "\n");
    return false;
}

void ServerThread::open(const Handle& handle)
{
    opening.erase(handle);
    Client& client = clients[handle];
    client.connection = server.get_con_from_hdl(handle);
    client.hold = MessageManager::hold_of(client.connection->get_message(opcode::ping, 0));
    client.endpoint = client.connection->get_remote_endpoint();
    client.place = shared.take_place();
    ++shared.client_count;
    // What every client gets first is not held against its budget: it
    // has done nothing yet, and the channels' advertisement is as large
    // as the bus makes it.
    send_frame(client, text_of(server_info(!settings.publish_topics.empty(), settings.metadata, shared.session)),
               opcode::text);
    send_frame(client, text_of(advertise(active_channels(), settings.schema_name, settings.schema)),
               opcode::text);
    shared.say(LogLevel::detail, "moxel bridge: a client connected from " + client.endpoint);
}

// Every connection handed to the thread ends here once, opened or not
// (websocketpp's close handler or its fail handler).
void ServerThread::close(const Handle& handle)
{
    --connections;
    if (opening.erase(handle) > 0)
    {
        --shared.admitted;
    }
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
        shared.say(LogLevel::detail, "moxel bridge: a client left (" + client.endpoint + ")");
        {
            std::lock_guard<std::mutex> lock(figures_mutex);
            figures.erase(client.place);
        }
        shared.give_back_place(client.place);
        clients.erase(found);
        left_since_trim = true;
        --shared.admitted;
        --shared.client_count;
    }
}

// websocketpp answers a ping when this says so; the pong counts against
// the budget like anything else sent.
bool ServerThread::ping(const Handle& handle, const std::string& payload)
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

std::vector<Channel> ServerThread::active_channels() const
{
    std::vector<Channel> channels;
    for (const auto& [topic, id] : active)
    {
        channels.push_back({id, topic});
    }
    return channels;
}

bool ServerThread::channel_active(uint32_t id) const
{
    return std::any_of(active.begin(), active.end(), [id](const auto& entry) { return entry.second == id; });
}

// `now`: every topic served, with its channel's id (BridgeServer::set_topics).
void ServerThread::set_topics(const std::map<std::string, uint32_t>& now)
{
    std::vector<Channel> added;
    for (const auto& [topic, id] : now)
    {
        if (active.count(topic) == 0)
        {
            added.push_back({id, topic});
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
    active = now;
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

void ServerThread::set_graph(const ConnectionGraph& now)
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

// Once a second: each client that lost messages since the last time is
// told; the clients' room to send is measured again (their queues
// drain with no call of ours); what clients that left held goes back to
// the system.
void ServerThread::tick()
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
    {
        std::lock_guard<std::mutex> lock(figures_mutex);
        for (const auto& [handle, client] : clients)
        {
            figures[client.place] = {ClientBudget::held(hold_of(client)), client.dropped};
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

void ServerThread::http(const Handle& handle)
{
    const Connection connection = server.get_con_from_hdl(handle);
    const std::string method = connection->get_request().get_method();
    const std::string& resource = connection->get_resource();
    if (settings.metrics && resource.substr(0, resource.find('?')) == "/metrics" && method == "GET")
    {
        connection->append_header("Content-Type", metrics_content_type);
        connection->append_header("Cache-Control", "no-cache");
        connection->set_status(websocketpp::http::status_code::ok);
        connection->set_body(shared.metrics_text());
        return;
    }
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

void ServerThread::shut()
{
    stopping = true;
    timer.cancel();
    websocketpp::lib::error_code ec;
    for (auto& [handle, client] : clients)
    {
        server.close(handle, close_code::going_away, "moxel bridge is stopping", ec);
    }
    // Connections still in their handshake end with the io context.
    server.stop_perpetual();
}

ServerThread::ServerThread(BridgeServer::Impl& owner, std::size_t number)
    : shared(owner), settings(owner.settings), budget(owner.budget), index(number)
{
    server.clear_access_channels(websocketpp::log::alevel::all);
    server.clear_error_channels(websocketpp::log::elevel::all);
    server.init_asio(&io);
    // Frames go out as they are made: with Nagle's algorithm a small frame
    // waits for the client's delayed acknowledgment (40 ms).
    server.set_tcp_post_init_handler([this](Handle handle) {
        std::error_code ec;
        server.get_con_from_hdl(handle)->get_socket().set_option(asio::ip::tcp::no_delay(true), ec);
    });
    // Until a connection is open and has its own room (ClientBudget::frame_room).
    server.set_max_message_size(std::min(settings.max_frame, settings.max_queue));
    server.set_max_http_body_size(64 * 1024);
    server.set_close_handshake_timeout(2000);
    server.set_validate_handler([this](Handle handle) { return validate(handle); });
    server.set_open_handler([this](Handle handle) { open(handle); });
    server.set_close_handler([this](Handle handle) { close(handle); });
    server.set_fail_handler([this](Handle handle) { close(handle); });
    server.set_message_handler([this](Handle handle, const Server::message_ptr& frame) { message(handle, frame); });
    server.set_ping_handler([this](Handle handle, const std::string& payload) { return ping(handle, payload); });
    server.set_http_handler([this](Handle handle) { http(handle); });
    // The io context runs until shut() even while no connection is there.
    server.start_perpetual();
}

Connection ServerThread::new_connection()
{
    ++connections;
    return server.get_connection();
}

void ServerThread::start()
{
    tick();
    thread = std::thread([this] { run(); });
    moxel::detail::name_thread(thread, "mx-bridge-ws");
}

void ServerThread::run()
{
    // A throw of a handler ends only that handler's work, never the thread.
    while (true)
    {
        try
        {
            io.run();
            return;
        }
        catch (const std::exception& error)
        {
            shared.say(LogLevel::warning, std::string("moxel bridge: warning: ") + error.what());
        }
    }
}

void ServerThread::post_topics(const std::map<std::string, uint32_t>& topics)
{
    asio::post(io, [this, topics] { set_topics(topics); });
}

void ServerThread::post_graph(const ConnectionGraph& now)
{
    asio::post(io, [this, now] { set_graph(now); });
}

// The bus's messages wait in the inbox while the thread is busy, and the
// next drain takes all of them: what came meanwhile goes out to each
// client in one write.
void ServerThread::post_frame(const std::shared_ptr<const BusFrame>& frame)
{
    std::lock_guard<std::mutex> lock(inbox_mutex);
    inbox.push_back(frame);
    if (!drain_posted)
    {
        drain_posted = true;
        asio::post(io, [this] { drain(); });
    }
}

BridgeServer::Impl::Impl(BridgeSettings s, PublishFunction p, LogFunction l)
    : settings(std::move(s)), publish(std::move(p)), log(std::move(l))
{
    const std::size_t count = settings.threads > 0 ? settings.threads : default_threads();
    for (std::size_t index = 0; index < count; ++index)
    {
        threads.push_back(std::make_unique<ServerThread>(*this, index));
    }
}

// The listening socket goes before the io context it is on, the threads
// before what they use here.
BridgeServer::Impl::~Impl()
{
    acceptor.reset();
    threads.clear();
}

void BridgeServer::Impl::say(LogLevel level, const std::string& line)
{
    std::lock_guard<std::mutex> lock(log_mutex);
    log(level, line);
}

void BridgeServer::Impl::warn(LogThrottle& throttle, const std::string& key, const std::string& line)
{
    std::lock_guard<std::mutex> lock(log_mutex);
    uint64_t left_out = 0;
    if (throttle.admit(key, Clock::now(), left_out))
    {
        log(LogLevel::warning, line + (left_out > 0 ? " (" + std::to_string(left_out) +
                                                          " more such warning(s) were left out)"
                                                    : ""));
    }
}

std::size_t BridgeServer::Impl::take_place()
{
    std::lock_guard<std::mutex> lock(places_mutex);
    const auto free = std::find(places_taken.begin(), places_taken.end(), false);
    const auto place = std::size_t(free - places_taken.begin());
    if (free == places_taken.end())
    {
        places_taken.push_back(true);
    }
    else
    {
        *free = true;
    }
    return place;
}

void BridgeServer::Impl::give_back_place(std::size_t place)
{
    std::lock_guard<std::mutex> lock(places_mutex);
    places_taken.at(place) = false;
}

std::string BridgeServer::Impl::metrics_text()
{
    MetricsText out;
    settings.metrics(out);
    std::map<std::size_t, ServerThread::ClientFigures> figures;
    for (const auto& thread : threads)
    {
        std::lock_guard<std::mutex> lock(thread->figures_mutex);
        figures.insert(thread->figures.begin(), thread->figures.end());
    }
    out.family("moxel_bridge_clients", "gauge", "WebSocket clients the bridge serves.");
    out.sample("moxel_bridge_clients", {}, client_count.load());
    out.family("moxel_bridge_client_queued_bytes", "gauge",
               "What the bridge holds for a client, as its budget counts it (--max-queue), as of the last second; "
               "client: its place, 0 to --max-clients - 1, taken again once it left.");
    for (const auto& [place, client] : figures)
    {
        out.sample("moxel_bridge_client_queued_bytes", {{"client", std::to_string(place)}}, uint64_t(client.held_bytes));
    }
    out.family("moxel_bridge_client_dropped_messages_total", "counter",
               "Messages of the bus not sent to a client for want of room in its budget, as of the last second.");
    for (const auto& [place, client] : figures)
    {
        out.sample("moxel_bridge_client_dropped_messages_total", {{"client", std::to_string(place)}}, client.dropped);
    }
    out.family("moxel_bridge_dropped_messages_total", "counter",
               "Messages of the bus the bridge dropped: for one client past its budget (client_queue), or for all, "
               "its server threads behind the bus (backlog).");
    const uint64_t backlog = backlog_dropped.load();
    out.sample("moxel_bridge_dropped_messages_total", {{"reason", "client_queue"}}, dropped.load() - backlog);
    out.sample("moxel_bridge_dropped_messages_total", {{"reason", "backlog"}}, backlog);
    out.family("moxel_bridge_backlog_bytes", "gauge", "Bytes of the bus's messages on their way to the server's threads.");
    out.sample("moxel_bridge_backlog_bytes", {}, uint64_t(in_flight.load()));
    out.family("moxel_bridge_client_budget_bytes", "gauge", "What one client may make the bridge hold (--max-queue).");
    out.sample("moxel_bridge_client_budget_bytes", {}, uint64_t(settings.max_queue));
    out.family("moxel_bridge_closed_clients_total", "counter", "Clients the bridge closed for going past a bound.");
    out.sample("moxel_bridge_closed_clients_total", {}, closed_count.load());
    out.family("moxel_bridge_refused_connections_total", "counter",
               "Connections refused: a page not allowed, too many clients, no subprotocol.");
    out.sample("moxel_bridge_refused_connections_total", {}, refused_count.load());
    return out.text();
}

// The thread with the fewest connections; of equals, the first.
ServerThread& BridgeServer::Impl::least_busy_thread()
{
    ServerThread* least = threads.front().get();
    for (const auto& thread : threads)
    {
        if (thread->connections < least->connections)
        {
            least = thread.get();
        }
    }
    return *least;
}

// Each connection is accepted into a socket of the thread that will
// serve it, and started there (as websocketpp's own accept does).
void BridgeServer::Impl::accept()
{
    ServerThread& thread = least_busy_thread();
    const Connection connection = thread.new_connection();
    acceptor->async_accept(connection->get_raw_socket(), [this, &thread, connection](const std::error_code& ec) {
        asio::post(thread.io, [connection, ec] {
            if (ec)
            {
                connection->terminate(ec);
            }
            else
            {
                connection->start();
            }
        });
        if (ec != asio::error::operation_aborted)
        {
            accept();
        }
    });
}

std::size_t default_threads()
{
    const std::size_t cpus = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(cpus / 2, 1, 4);
}

BridgeServer::BridgeServer(BridgeSettings settings, PublishFunction publish, LogFunction log)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(publish), std::move(log)))
{
    Impl& impl = *impl_;
    std::error_code ec;
    const asio::ip::address address = asio::ip::make_address(impl.settings.address, ec);
    if (ec)
    {
        throw std::runtime_error("moxel bridge: \"" + impl.settings.address + "\" is not an IP address to listen on");
    }
    const asio::ip::tcp::endpoint endpoint(address, impl.settings.port);
    asio::ip::tcp::acceptor& acceptor = impl.acceptor.emplace(impl.threads.front()->io);
    // As websocketpp's own listen does, with the address reused.
    const std::function<void()> steps[] = {
        [&] { acceptor.open(endpoint.protocol(), ec); },
        [&] { acceptor.set_option(asio::socket_base::reuse_address(true), ec); },
        [&] { acceptor.bind(endpoint, ec); },
        [&] { acceptor.listen(asio::socket_base::max_listen_connections, ec); },
        [&] { impl.bound_port = acceptor.local_endpoint(ec).port(); },
    };
    for (const auto& step : steps)
    {
        if (!ec)
        {
            step();
        }
    }
    if (ec)
    {
        throw std::runtime_error("moxel bridge: cannot listen on " + impl.settings.address + " port " +
                                 std::to_string(impl.settings.port) + ": " + ec.message());
    }
    impl.origin_policy.emplace(impl.settings.address, impl.bound_port, impl.settings.extra_origins,
                               impl.settings.machine_name);
    impl.accept();
    for (const auto& thread : impl.threads)
    {
        thread->start();
    }
}

BridgeServer::~BridgeServer()
{
    stop();
}

uint16_t BridgeServer::port() const
{
    return impl_->bound_port;
}

std::size_t BridgeServer::threads() const
{
    return impl_->threads.size();
}

std::vector<std::string> BridgeServer::allowed_origins() const
{
    return impl_->origin_policy->fixed_origins();
}

// The channels' ids are given here, once for every thread.
void BridgeServer::set_topics(const std::vector<std::string>& topics)
{
    std::map<std::string, uint32_t> now;
    {
        std::lock_guard<std::mutex> lock(impl_->topics_mutex);
        for (const auto& topic : topics)
        {
            auto id = impl_->channel_ids.find(topic);
            if (id == impl_->channel_ids.end())
            {
                id = impl_->channel_ids.emplace(topic, impl_->next_channel++).first;
            }
            now[topic] = id->second;
        }
        for (const auto& thread : impl_->threads)
        {
            thread->post_topics(now);
        }
    }
}

void BridgeServer::set_graph(const ConnectionGraph& graph)
{
    for (const auto& thread : impl_->threads)
    {
        thread->post_graph(graph);
    }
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
        ++impl->backlog_dropped;
        for (const auto& thread : impl->threads)
        {
            ++thread->backlog_dropped_unreported;
        }
        return;
    }
    auto frame = std::make_shared<BusFrame>();
    frame->topic = topic;
    frame->reception_time_ns = reception_time_ns;
    frame->wire = std::move(wire);
    frame->counted = size;
    frame->in_flight = &impl->in_flight;
    // Only the threads that serve someone: the others have no one to send it to.
    const std::shared_ptr<const BusFrame> shared_frame = std::move(frame);
    for (const auto& thread : impl->threads)
    {
        if (thread->connections > 0)
        {
            thread->post_frame(shared_frame);
        }
    }
}

void BridgeServer::stop()
{
    Impl& impl = *impl_;
    if (!impl.threads.front()->thread.joinable())
    {
        return;
    }
    asio::post(impl.threads.front()->io, [&impl] {
        std::error_code ignored;
        impl.acceptor->close(ignored);
    });
    for (const auto& thread : impl.threads)
    {
        asio::post(thread->io, [&thread = *thread] { thread.shut(); });
    }
    // The closes end once each client answered, or at websocketpp's close
    // timeout; a thread that is still busy then is stopped.
    auto ended = std::async(std::launch::async, [&impl] {
        moxel::detail::name_this_thread("mx-bridge-stop");
        for (const auto& thread : impl.threads)
        {
            thread->thread.join();
        }
    });
    if (ended.wait_for(stop_bound) != std::future_status::ready)
    {
        for (const auto& thread : impl.threads)
        {
            thread->io.stop();
        }
    }
    ended.wait();
}

BridgeServer::Counts BridgeServer::counts() const
{
    return {impl_->client_count.load(), impl_->dropped.load(), impl_->closed_count.load(),
            impl_->refused_count.load()};
}

}  // namespace moxel::bridge
