#include "pubsub/SubscriptionDiagnostics.h"

#include <algorithm>

namespace moxel::detail {

using namespace eprosima::fastdds::dds;

void SubscriptionDiagnostics::incompatible_qos(ReaderRole role, const RequestedIncompatibleQosStatus& status)
{
    // The policies that failed this time: those whose count went up.
    std::string policies;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& counts = incompatible_counts_[ReaderSet::index_of(role)];
        for (const auto& policy : status.policies)
        {
            uint32_t& seen = counts[policy.policy_id];
            if (policy.count > seen)
            {
                policies += (policies.empty() ? "" : ", ") + policy_name(policy.policy_id);
            }
            seen = policy.count;
        }
    }
    if (policies.empty())
    {
        policies = policy_name(status.last_policy_id);
    }
    // Name the writers this reader cannot match and no reader of the
    // subscription serves; a writer that a companion serves is no news.
    std::string writers;
    bool any_incompatible = false;
    for (const auto& [guid, facts] : discovery_.writers_on(topic_name_))
    {
        if (match_blockers(facts, readers_.facts(role)).empty())
        {
            continue;
        }
        any_incompatible = true;
        if (!readers_.serves(facts))
        {
            writers += (writers.empty() ? " " : ", ") + to_text(guid) + " of " + discovery_.describe_owner(guid);
        }
    }
    if (any_incompatible && writers.empty())
    {
        return;
    }
    log_("moxel: subscription to \"" + topic_name_ + "\" cannot match writer" +
         (writers.empty() ? std::string(" (not yet known to discovery)") : writers) +
         ": incompatible QoS (" + policies + ")");
}

void SubscriptionDiagnostics::sample_lost(ReaderRole role, const SampleLostStatus& status,
                                          bool best_effort_writers_present)
{
    // Only best-effort writers lose messages for good. The other readers see
    // gaps that are no loss (a writer tells a volatile reader to skip its
    // history), and so does the best-effort reader for the copies of
    // reliable writers' messages, which their own readers bring.
    if (role != ReaderRole::best_effort_companion || !best_effort_writers_present)
    {
        return;
    }
    log_("moxel: subscription to \"" + topic_name_ + "\" lost " + std::to_string(status.total_count_change) +
         " message(s) on its best-effort reader, which serves best-effort writers");
}

std::optional<std::function<std::string()>> SubscriptionDiagnostics::unreachable(
    const eprosima::fastrtps::rtps::GUID_t& writer, const EndpointFacts& facts, ReaderRole role) const
{
    const auto blockers = match_blockers(facts, readers_.facts(role));
    if (std::find(blockers.begin(), blockers.end(), "DATA_REPRESENTATION") == blockers.end())
    {
        return std::nullopt;
    }
    // Fast DDS 2.9.1 pairs the writer with the reader all the same.
    const std::string written = representation_name(facts.representations.front());
    return [this, writer, written] {
        return "moxel: subscription to \"" + topic_name_ + "\" cannot receive writer " + to_text(writer) + " of " +
               discovery_.describe_owner(writer) + ": it writes DATA_REPRESENTATION " + written +
               ", which its implementation sends only to readers that announce it, and Fast DDS 2.9.1 announces "
               "none for a reader, which then counts as XCDR1 alone; the writer must offer XCDR1 first";
    };
}

}  // namespace moxel::detail
