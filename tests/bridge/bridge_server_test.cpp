// The bridge's server with WebSocket clients (websocketpp's) and no bus:
// messages delivered from several threads while the topics and the graph
// change from another and a client publishes, then the stop. Built under
// ThreadSanitizer too (scripts/run-sanitized-tests.sh).
#include "BridgeProtocol.h"
#include "BridgeServer.h"

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

using namespace moxel::bridge;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

using WsClient = websocketpp::client<websocketpp::config::asio_client>;

/// One WebSocket client on a thread of its own, which keeps what came.
class TestClient
{
public:
    explicit TestClient(uint16_t port)
    {
        client_.clear_access_channels(websocketpp::log::alevel::all);
        client_.clear_error_channels(websocketpp::log::elevel::all);
        client_.init_asio();
        client_.set_open_handler([this](websocketpp::connection_hdl) { note([this] { open_ = true; }); });
        client_.set_close_handler([this](websocketpp::connection_hdl) { note([this] { closed_ = true; }); });
        client_.set_fail_handler([this](websocketpp::connection_hdl) { note([this] { closed_ = true; }); });
        client_.set_message_handler([this](websocketpp::connection_hdl, WsClient::message_ptr message) {
            note([&] {
                if (message->get_opcode() == websocketpp::frame::opcode::text)
                {
                    texts_.push_back(json::parse(message->get_payload()));
                }
                else
                {
                    binaries_.push_back(message->get_payload());
                }
            });
        });
        websocketpp::lib::error_code error;
        connection_ = client_.get_connection("ws://127.0.0.1:" + std::to_string(port) + "/", error);
        if (error)
        {
            throw std::runtime_error("cannot make the connection: " + error.message());
        }
        connection_->add_subprotocol(subprotocol);
        client_.connect(connection_);
        thread_ = std::thread([this] { client_.run(); });
    }

    ~TestClient()
    {
        client_.get_io_service().post([this] {
            websocketpp::lib::error_code ignored;
            client_.close(connection_->get_handle(), websocketpp::close::status::going_away, "", ignored);
        });
        thread_.join();
    }

    /// Waits until `ready` holds of what came; false after `limit`.
    template <typename Ready>
    bool wait_until(Ready ready, std::chrono::seconds limit = 20s)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return ready(*this); });
    }

    void send_text(const json& message) { send(message.dump(), websocketpp::frame::opcode::text); }
    void send_binary(const std::string& bytes) { send(bytes, websocketpp::frame::opcode::binary); }

    /// The id of the channel advertised for `topic`, 0 while none is.
    uint32_t channel_of(const std::string& topic) const
    {
        uint32_t id = 0;
        for (const json& text : texts_)
        {
            if (text.value("op", "") == "advertise")
            {
                for (const json& channel : text["channels"])
                {
                    if (channel["topic"] == topic)
                    {
                        id = channel["id"];
                    }
                }
            }
        }
        return id;
    }

    bool open_ = false, closed_ = false;
    std::vector<json> texts_;
    std::vector<std::string> binaries_;

private:
    template <typename Change>
    void note(Change change)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            change();
        }
        changed_.notify_all();
    }

    void send(std::string bytes, websocketpp::frame::opcode::value opcode)
    {
        client_.get_io_service().post([this, bytes = std::move(bytes), opcode] {
            websocketpp::lib::error_code ignored;
            client_.send(connection_->get_handle(), bytes, opcode, ignored);
        });
    }

    WsClient client_;
    WsClient::connection_ptr connection_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
};

/// The CDR (XCDR1, little-endian) of a moxel::BusMessage, as a client publishes it.
std::string bus_message_cdr(const std::vector<std::string>& texts, const std::string& payload)
{
    std::string bytes{'\x00', '\x01', '\x00', '\x00'};
    const auto put_length = [&](uint32_t length) {
        while ((bytes.size() - 4) % 4 != 0)
        {
            bytes.push_back('\0');
        }
        for (int shift = 0; shift < 32; shift += 8)
        {
            bytes.push_back(static_cast<char>((length >> shift) & 0xff));
        }
    };
    for (const std::string& text : texts)
    {
        put_length(static_cast<uint32_t>(text.size() + 1));
        bytes += text;
        bytes.push_back('\0');
    }
    put_length(static_cast<uint32_t>(payload.size()));
    return bytes + payload;
}

TEST(BridgeServer, DeliversFromManyThreadsWhileTopicsChangeAndAClientPublishesThenStops)
{
    std::mutex mutex;
    std::vector<moxel::base::Message> published;
    BridgeSettings settings;
    settings.port = 0;
    settings.publish_topics = {"Up"};
    settings.schema_name = "moxel::BusMessage";
    settings.schema = "module moxel { struct BusMessage { string source; }; };";
    BridgeServer server(
        settings,
        [&](moxel::base::Message&& message) {
            std::lock_guard<std::mutex> lock(mutex);
            published.push_back(std::move(message));
            return true;
        },
        [](LogLevel, const std::string&) {});
    server.set_topics({"T"});

    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < 2; ++i)
    {
        clients.push_back(std::make_unique<TestClient>(server.port()));
        uint32_t channel = 0;
        ASSERT_TRUE(clients.back()->wait_until([&](TestClient& c) { return (channel = c.channel_of("T")) != 0; }))
            << "client " << i << " was not told of the channel";
        clients.back()->send_text(
            {{"op", "subscribe"}, {"subscriptions", json::array({{{"id", 7}, {"channelId", channel}}})}});
    }

    // Two subscriptions' delivery threads and discovery's, as the bridge has them.
    std::atomic<bool> stop_threads{false};
    const std::string wire = bus_message_cdr({"a", "b", "c", "d", "e"}, "payload");
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
    {
        threads.emplace_back([&, t] {
            for (uint64_t n = 0; !stop_threads; ++n)
            {
                server.deliver("T", n, std::vector<uint8_t>(wire.begin(), wire.end()));
                if (n % 64 == 63)
                {
                    std::this_thread::sleep_for(1ms);  // a flow, not a flood beyond the queues
                }
            }
            (void)t;
        });
    }
    threads.emplace_back([&] {
        for (int n = 0; !stop_threads; ++n)
        {
            server.set_topics(n % 2 == 0 ? std::vector<std::string>{"T", "U"} : std::vector<std::string>{"T"});
            ConnectionGraph graph;
            graph.publishers["T"] = {"member-" + std::to_string(n % 3)};
            server.set_graph(graph);
            (void)server.counts();
            std::this_thread::sleep_for(2ms);
        }
    });

    // The first client publishes on the topic it may.
    clients[0]->send_text({{"op", "advertise"},
                           {"channels", json::array({{{"id", 1},
                                                      {"topic", "Up"},
                                                      {"encoding", "cdr"},
                                                      {"schemaName", "moxel::BusMessage"}}})}});
    std::string frame{static_cast<char>(message_data_opcode), '\x01', '\x00', '\x00', '\x00'};
    frame += bus_message_cdr({"page", "Vesk_Service", "command", "", ""}, "go");
    clients[0]->send_binary(frame);

    for (auto& client : clients)
    {
        EXPECT_TRUE(client->wait_until([](TestClient& c) { return c.binaries_.size() >= 200; }))
            << "a subscribed client did not get the messages delivered";
    }
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    bool came = false;
    while (!came && std::chrono::steady_clock::now() < give_up)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            came = !published.empty();
        }
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(came) << "the client's message was not handed to the bus";
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(published.front().topic, "Up");
        EXPECT_EQ(published.front().dest, "Vesk_Service");
        EXPECT_EQ(std::string(published.front().data.begin(), published.front().data.end()), "go");
    }
    EXPECT_EQ(server.counts().clients, 2u);

    // The stop comes while the threads still deliver.
    server.stop();
    stop_threads = true;
    for (auto& thread : threads)
    {
        thread.join();
    }
    for (auto& client : clients)
    {
        std::string first;
        EXPECT_TRUE(client->wait_until([&](TestClient& c) {
            first = c.binaries_.front();
            return c.closed_;
        })) << "a client was not closed";
        ASSERT_EQ(first.size(), message_data_header_size + wire.size());
        EXPECT_EQ(static_cast<uint8_t>(first[0]), message_data_opcode);
        EXPECT_EQ(first.substr(1, 4), std::string("\x07\x00\x00\x00", 4)) << "not the client's subscription id";
        EXPECT_EQ(first.substr(message_data_header_size), wire);
    }
}

}  // namespace

namespace {

// Clients spread over the server's threads: --max-clients counts them all,
// each one gets every message in order under its own subscription id, and
// a place that one leaves is taken again.
TEST(BridgeServer, ClientsOnSeveralThreadsGetEveryMessageInOrderWithinOneBound)
{
    BridgeSettings settings;
    settings.port = 0;
    settings.threads = 3;
    settings.max_clients = 4;
    BridgeServer server(
        settings, [](moxel::base::Message&&) { return true; }, [](LogLevel, const std::string&) {});
    ASSERT_EQ(server.threads(), 3u);
    server.set_topics({"T"});

    std::vector<std::unique_ptr<TestClient>> clients;
    for (uint32_t i = 0; i < settings.max_clients; ++i)
    {
        clients.push_back(std::make_unique<TestClient>(server.port()));
        uint32_t channel = 0;
        ASSERT_TRUE(clients.back()->wait_until([&](TestClient& c) { return (channel = c.channel_of("T")) != 0; }))
            << "client " << i << " was not told of the channel";
        // Ids that differ, so that the clients do not all share one buffer.
        clients.back()->send_text(
            {{"op", "subscribe"}, {"subscriptions", json::array({{{"id", 10 + i % 2}, {"channelId", channel}}})}});
    }
    TestClient refused(server.port());
    EXPECT_TRUE(refused.wait_until([](TestClient& c) { return c.closed_; })) << "a client beyond the bound was served";
    EXPECT_FALSE(refused.open_);

    // The subscriptions are in place once a probe reaches every client.
    const std::string probe = bus_message_cdr({"", "", "probe", "", ""}, "");
    for (auto& client : clients)
    {
        while (!client->wait_until([](TestClient& c) { return !c.binaries_.empty(); }, 0s))
        {
            server.deliver("T", 0, std::vector<uint8_t>(probe.begin(), probe.end()));
            client->wait_until([](TestClient& c) { return !c.binaries_.empty(); }, 1s);
        }
    }
    constexpr uint32_t count = 2000;
    const auto flow_wire = [](uint32_t n) {
        return bus_message_cdr({"", "", "flow", "", ""}, std::string(reinterpret_cast<const char*>(&n), 4));
    };
    for (uint32_t n = 0; n < count; ++n)
    {
        const std::string wire = flow_wire(n);
        server.deliver("T", n, std::vector<uint8_t>(wire.begin(), wire.end()));
    }
    // The flow's frames, told from the probes by their size.
    const std::size_t flow_size = message_data_header_size + flow_wire(0).size();
    const auto flow_of = [flow_size](const TestClient& c) {
        std::vector<std::string> flow;
        std::copy_if(c.binaries_.begin(), c.binaries_.end(), std::back_inserter(flow),
                     [flow_size](const std::string& frame) { return frame.size() == flow_size; });
        return flow;
    };
    for (std::size_t i = 0; i < clients.size(); ++i)
    {
        SCOPED_TRACE("client " + std::to_string(i));
        std::vector<std::string> flow;
        EXPECT_TRUE(clients[i]->wait_until([&](TestClient& c) { return (flow = flow_of(c)).size() >= count; }))
            << "not every message came: " << flow.size() << " of " << count << ", " << server.counts().dropped
            << " dropped";
        const uint32_t id = 10 + uint32_t(i % 2);
        for (uint32_t n = 0; n < flow.size(); ++n)
        {
            ASSERT_EQ(flow[n].substr(1, 4), std::string(reinterpret_cast<const char*>(&id), 4)) << "message " << n;
            ASSERT_EQ(flow[n].substr(flow[n].size() - 4), std::string(reinterpret_cast<const char*>(&n), 4))
                << "message " << n << " out of its place";
        }
    }
    EXPECT_EQ(server.counts().clients, settings.max_clients);
    EXPECT_EQ(server.counts().dropped, 0u);

    clients.pop_back();
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (server.counts().clients == settings.max_clients && std::chrono::steady_clock::now() < give_up)
    {
        std::this_thread::sleep_for(5ms);
    }
    TestClient next(server.port());
    EXPECT_TRUE(next.wait_until([](TestClient& c) { return c.channel_of("T") != 0; }))
        << "the place of a client that left was not taken again";
    EXPECT_EQ(server.counts().refused, 1u);
}

}  // namespace
