#pragma once

// The bus side of `moxel bridge`: which topics are served, their messages
// to the server, the graph of writers and readers, and the clients'
// messages on the bus.

#include "BridgeProtocol.h"
#include "BusMetrics.h"
#include "PublishQueue.h"
#include "ServerFace.h"

#include "BusClient.h"
#include "StopRequest.h"
#include "moxel/BusSnapshot.h"

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace moxel::bridge {

struct BusBridgeSettings
{
    /// The topics served (every topic of the wire type when empty).
    std::set<std::string> topics;
    /// The topics that clients may publish on.
    std::set<std::string> publish_topics;
    /// Whether the bus's figures are kept for the metrics (write_metrics).
    bool metrics = false;
};

/// The bus's writers and readers by topic, as the members' names (or GUID
/// prefixes) that own them; companion readers left out.
ConnectionGraph graph_of(const moxel::BusSnapshot& snapshot);

/// The topics of the wire type that some member has, of those `wanted`
/// (all of them when it is empty).
std::vector<std::string> served_topics(const moxel::BusSnapshot& snapshot, const std::set<std::string>& wanted);

/// Bridges a bus and the bridge's server: looks at what discovery found
/// twice a second, subscribes once to each topic served when it first
/// appears (and keeps the subscription, so that a client who subscribes
/// later gets messages at once), hands each message to the server as it
/// came off the wire, keeps the server's topics and graph up to date, and
/// publishes what clients send (PublishQueue), and keeps the bus's figures
/// for the metrics when asked to. A topic that the bus does
/// not let it read (a secure bus may not grant it) is said through `warn`
/// and left out; the others are served all the same.
///
/// Threads: serve() on the caller's thread; the subscriptions' callbacks on
/// the bus client's delivery threads, straight into the server; publishing
/// on the publisher's (mx-bridge-pub); publish() from any thread. `warn`
/// on any of them.
class BusBridge
{
public:
    /// Makes the publishers of `settings.publish_topics` (throwing what the
    /// bus throws) and starts publishing. `bus` and `warn` must outlive it.
    BusBridge(base::BusClient& bus, BusBridgeSettings settings, std::function<void(const std::string&)> warn);
    /// Ends publishing and the bus client, as serve() does at its end.
    ~BusBridge();

    BusBridge(const BusBridge&) = delete;
    BusBridge& operator=(const BusBridge&) = delete;

    /// Takes a message that a client published on an allowed topic (the
    /// server's PublishFunction); false when the bus is behind.
    bool publish(base::Message&& message);

    /// The bus's families of the metrics (BusMetrics), from any thread;
    /// none unless the settings ask for metrics.
    void write_metrics(MetricsText& out) const;

    /// Serves the bus to `server` until `stop` asks; then ends publishing
    /// and the bus client, so that nothing reaches the server once it has
    /// returned. Once only.
    void serve(ServerFace& server, base::StopRequest& stop);

private:
    void look(ServerFace& server);
    void end();

    base::BusClient& bus_;
    const BusBridgeSettings settings_;
    const std::function<void(const std::string&)> warn_;
    PublishQueue publisher_;
    BusMetrics metrics_;
    std::set<std::string> subscribed_;
    std::set<std::string> unreadable_;
};

}  // namespace moxel::bridge
