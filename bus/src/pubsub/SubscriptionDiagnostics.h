#pragma once

#include "common/LogSink.h"
#include "discovery/Discovery.h"
#include "discovery/EndpointFacts.h"
#include "pubsub/ReaderSet.h"

#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <fastdds/dds/core/status/IncompatibleQosStatus.hpp>
#include <fastdds/dds/core/status/BaseStatus.hpp>

namespace moxel::detail {

/// The log lines of one subscription about what discovery shows it: writers
/// that none of its readers can match and why, writers whose implementation
/// will not send to it, and what its best-effort reader lost. It reads
/// discovery and the reader set, and holds nothing but the counts Fast DDS
/// reports incrementally.
class SubscriptionDiagnostics
{
public:
    SubscriptionDiagnostics(const std::string& topic_name, Discovery& discovery, const ReaderSet& readers,
                            const LogSink& log)
        : topic_name_(topic_name), discovery_(discovery), readers_(readers), log_(log)
    {
    }

    /// On Fast DDS's thread: the reader of `role` cannot match a writer.
    void incompatible_qos(ReaderRole role, const eprosima::fastdds::dds::RequestedIncompatibleQosStatus& status);

    /// On Fast DDS's thread: the reader of `role` saw messages lost.
    void sample_lost(ReaderRole role, const eprosima::fastdds::dds::SampleLostStatus& status,
                     bool best_effort_writers_present);

    /// A line for a writer that Fast DDS pairs with the reader of `role` but
    /// whose implementation will never send to it (made later: it names the
    /// writer's owner, which needs discovery's lock); nullopt for any other.
    std::optional<std::function<std::string()>> unreachable(const eprosima::fastrtps::rtps::GUID_t& writer,
                                                            const EndpointFacts& facts, ReaderRole role) const;

private:
    const std::string& topic_name_;
    Discovery& discovery_;
    const ReaderSet& readers_;
    const LogSink& log_;
    std::mutex mutex_;  // guards incompatible_counts_
    std::array<std::map<uint32_t, uint32_t>, reader_role_count> incompatible_counts_;
};

}  // namespace moxel::detail
