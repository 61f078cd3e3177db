#pragma once

#include "BridgeProtocol.h"

#include <cstdint>
#include <string>
#include <vector>

namespace moxel::bridge {

/// What the bridge tells its server of the bus: BridgeServer's face towards
/// it (a test gives a fake). Every member may be called from any thread
/// and must not block.
class ServerFace
{
public:
    virtual ~ServerFace() = default;

    /// The topics served as channels from now on.
    virtual void set_topics(const std::vector<std::string>& topics) = 0;
    /// The bus's writers and readers, by topic.
    virtual void set_graph(const ConnectionGraph& graph) = 0;
    /// One message of `topic`, its sample's bytes as they came off the wire.
    virtual void deliver(const std::string& topic, uint64_t reception_time_ns, std::vector<uint8_t>&& wire) = 0;
};

}  // namespace moxel::bridge
