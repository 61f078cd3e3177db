#pragma once

#include "BridgeProtocol.h"
#include "MetricsText.h"
#include "ServerFace.h"

#include "Message.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace moxel::bridge {

struct BridgeSettings
{
    std::string address = "127.0.0.1";
    uint16_t port = 8765;  ///< 0: any free port (see BridgeServer::port)
    /// Per client: the bytes it may make the bridge hold (see ClientBudget):
    /// what waits to be sent to it, of every kind, and the frame it is
    /// sending. The bus's messages beyond their share are dropped; a client
    /// past the whole budget is closed.
    std::size_t max_queue = 16u * 1024u * 1024u;
    /// Largest frame a client may send in any case; a larger one closes it
    /// (1009, too big).
    std::size_t max_frame = 16u * 1024u * 1024u;
    /// Clients served at once; one more is refused (503).
    std::size_t max_clients = 64;
    /// The server's threads, each serving some of the clients; 0: as many
    /// as default_threads() says.
    std::size_t threads = 0;
    /// Topics that clients may publish on; none: clients cannot publish.
    std::set<std::string> publish_topics;
    /// Origins of other pages that browsers may connect from (such as a
    /// web app of Foxglove's), besides the bridge's own page.
    std::vector<std::string> extra_origins;
    /// serverInfo's metadata.
    std::map<std::string, std::string> metadata;
    std::string schema_name;
    std::string schema;
    /// The folder of the page served over HTTP; "" when none was found, and
    /// `page_searched` names where it was looked for.
    std::string page_folder;
    std::string page_searched;
    /// Malformed frames after which a client is closed.
    unsigned max_bad_frames = 20;
    /// This host's name, for a page opened at it (see OriginPolicy).
    std::string machine_name;
    /// When set, GET /metrics answers with the metrics in Prometheus's
    /// text format: what this writes (the bus's families; called on a
    /// server thread, it must not block), then the server's own.
    std::function<void(MetricsText&)> metrics;
};

enum class LogLevel
{
    detail,   ///< what a client did (shown with -v)
    warning,  ///< what the operator should know: a refused page, a closed client
};

/// The server's threads when the settings name none: half the host's CPUs,
/// 1 to 4.
std::size_t default_threads();

/// The WebSocket and HTTP server of `moxel bridge`, on one port.
///
/// Threads: a few of its own (mx-bridge-ws, settings.threads), each an Asio
/// io_context serving some of the clients: a new connection goes to the
/// thread that serves the fewest and stays there, so that everything of one
/// client (its frames in and out, its queue, its requests) happens on one
/// thread, in order. Every public member may be called from any thread, and
/// none blocks on a client: `deliver` and the updates post their work to
/// the threads. What came for the clients while a thread was busy goes out
/// together: one buffer of frames per group of clients subscribed alike,
/// built once on each thread and the same to each of them.
/// Warnings that clients can set off are limited to a few lines a minute
/// (LogThrottle).
class BridgeServer final : public ServerFace
{
public:
    /// Takes each message a client published on an allowed topic; true
    /// when it was taken (false: the bus is behind, the client is told).
    /// Called on the server's threads, from several at once (each client's
    /// messages in order, from its thread): it must not block.
    using PublishFunction = std::function<bool(base::Message&&)>;
    /// Called on the server's threads, one line at a time.
    using LogFunction = std::function<void(LogLevel, const std::string&)>;

    /// Listens on settings.address and settings.port. Throws
    /// std::runtime_error naming the address when it cannot.
    BridgeServer(BridgeSettings settings, PublishFunction publish, LogFunction log);
    ~BridgeServer() override;

    BridgeServer(const BridgeServer&) = delete;
    BridgeServer& operator=(const BridgeServer&) = delete;

    /// The port listened on (the one the system chose for port 0).
    uint16_t port() const;

    /// The server's threads.
    std::size_t threads() const;

    /// The origins that a browser's connection may come from whatever Host
    /// it was sent to; besides them, the bridge's own page wherever it is
    /// reached (see OriginPolicy).
    std::vector<std::string> allowed_origins() const;

    /// The topics served as channels from now on: new ones are advertised to
    /// every client, gone ones unadvertised.
    void set_topics(const std::vector<std::string>& topics) override;

    /// The bus's writers and readers; subscribed clients get it when it changed.
    void set_graph(const ConnectionGraph& graph) override;

    /// One message of `topic` to each client subscribed to its channel.
    /// Never blocks: beyond the queues' room the message is dropped. A
    /// frame shared by several clients counts in full in each one's budget.
    void deliver(const std::string& topic, uint64_t reception_time_ns, std::vector<uint8_t>&& wire) override;

    /// Closes every connection (clients are told the bridge is going away)
    /// and stops listening; waits a bounded time for the closes.
    void stop();

    /// Counts for logs and tests.
    struct Counts
    {
        uint64_t clients = 0;
        uint64_t dropped = 0;  ///< messages not sent to a client for want of room
        uint64_t closed = 0;   ///< clients closed for going past a bound
        uint64_t refused = 0;  ///< connections refused: a page not allowed, too many clients
    };
    Counts counts() const;

    /// The inside, shared by the server's threads (BridgeServerImpl.h).
    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace moxel::bridge
