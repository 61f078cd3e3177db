#include "participant/FastddsLogRouter.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include <fastdds/dds/log/Log.hpp>

namespace moxel::detail {
namespace {

using eprosima::fastdds::dds::Log;

struct Registry
{
    std::mutex mutex;
    /// Each sink once, with how many participants route to it: a client
    /// that takes over its participant with a new one has both for a moment.
    std::vector<std::pair<const LogSink*, std::size_t>> sinks;
    bool consumer_installed = false;
    /// Segments made whose first allocation has not warned yet. Fast DDS's
    /// entries do not name their segment: a participant that never sends over
    /// shared memory leaves its count behind, and a later real warning of
    /// another segment is then dropped in its place, once.
    std::size_t new_segments = 0;
};

Registry& registry()
{
    // Never destroyed: Fast DDS's log thread may still deliver during exit.
    static auto* instance = new Registry();
    return *instance;
}

const char* kind_name(Log::Kind kind)
{
    switch (kind)
    {
    case Log::Error:
        return "error";
    case Log::Warning:
        return "warning";
    default:
        return "info";
    }
}

// Fast DDS warns of every writer-reader pair that cannot match; the
// clients' own listeners say it once, name both sides, and stay silent where
// a companion reader serves the writer.
bool is_matching_noise(const Log::Entry& entry)
{
    return entry.kind == Log::Warning && entry.context.category != nullptr &&
           std::string(entry.context.category) == "RTPS_EDP" &&
           (entry.message.find("INCOMPATIBLE QOS") != std::string::npos ||
            entry.message.find("Incompatible") != std::string::npos);
}

// Fast DDS warns dozens of times per secure handshake that a remote
// endpoint's keys have not come yet; they come moments later.
bool is_handshake_noise(const Log::Entry& entry)
{
    return entry.kind == Log::Warning && entry.context.category != nullptr &&
           std::string(entry.context.category) == "SECURITY_CRYPTO" &&
           entry.message.find("No key material yet") != std::string::npos;
}

bool is_segment_reclaim(const Log::Entry& entry)
{
    return entry.kind == Log::Warning && entry.context.category != nullptr &&
           std::string(entry.context.category) == "RTPS_TRANSPORT_SHM" &&
           entry.message.find("Buffer is being invalidated") != std::string::npos;
}

class RoutingConsumer final : public eprosima::fastdds::dds::LogConsumer
{
public:
    void Consume(const Log::Entry& entry) override
    {
        if (is_matching_noise(entry) || is_handshake_noise(entry))
        {
            return;
        }
        std::string line = std::string("fastdds ") + kind_name(entry.kind);
        if (entry.context.category != nullptr)
        {
            line += std::string(" [") + entry.context.category + "]";
        }
        line += ": " + entry.message;

        auto& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        if (is_segment_reclaim(entry))
        {
            if (r.new_segments > 0)
            {
                --r.new_segments;
                return;
            }
            line += " (a shared-memory segment of this process was full of samples that a reader had not taken yet: "
                    "the oldest were reclaimed, and that reader does not get them through shared memory; a reliable "
                    "writer sends them again. A reader that keeps up, or a larger segment, avoids it)";
        }
        for (const auto& [sink, participants] : r.sinks)
        {
            (*sink)(line);
        }
    }
};

}  // namespace

void FastddsLogRouter::add(const LogSink* sink)
{
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!r.consumer_installed)
    {
        Log::ClearConsumers();
        Log::RegisterConsumer(std::make_unique<RoutingConsumer>());
        Log::SetVerbosity(Log::Warning);
        r.consumer_installed = true;
    }
    auto known = std::find_if(r.sinks.begin(), r.sinks.end(), [&](const auto& entry) { return entry.first == sink; });
    if (known != r.sinks.end())
    {
        ++known->second;
        return;
    }
    r.sinks.emplace_back(sink, 1);
}

void FastddsLogRouter::expect_new_segment()
{
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    ++r.new_segments;
}

void FastddsLogRouter::forget_new_segment()
{
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.new_segments > 0)
    {
        --r.new_segments;
    }
}

void FastddsLogRouter::remove(const LogSink* sink)
{
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto known = std::find_if(r.sinks.begin(), r.sinks.end(), [&](const auto& entry) { return entry.first == sink; });
    if (known != r.sinks.end() && --known->second == 0)
    {
        r.sinks.erase(known);
    }
}

}  // namespace moxel::detail
