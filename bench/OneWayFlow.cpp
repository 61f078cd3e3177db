#include "OneWayFlow.h"

#include <algorithm>
#include <cstring>

namespace moxel_bench {

Flow one_way(BenchSetup& setup, TransportKind kind, std::size_t payload_size, uint64_t count, uint32_t segment_size)
{
    FollowerPair pair(setup, kind, FollowerRole::count, count, "", [](const BenchMessage&) {}, segment_size);
    std::vector<uint8_t> payload(payload_size, 0x5A);
    const uint64_t started_ns = monotonic_ns();
    for (uint32_t sequence = 0; sequence < count; ++sequence)
    {
        std::memcpy(payload.data(), &sequence, std::min(payload.size(), sizeof sequence));
        pair.leader().send("Bench_Follower", "flow", payload.data(), payload.size());
    }
    const auto result = pair.result(std::chrono::seconds(120));
    if (!result || result->size() < 3 || (*result)[0] == 0)
    {
        return {std::nullopt, std::nullopt, result ? std::optional<double>(0.0) : std::nullopt};
    }
    const double received = (*result)[0];
    const double in_order = (*result)[1];
    const double seconds = ((*result)[2] - double(started_ns)) / 1e9;
    return {received / seconds, received * double(payload_size) / seconds / 1e6, in_order / double(count)};
}

Flow median_round(std::vector<Flow> flows)
{
    std::optional<double> worst_delivered = 1.0;
    for (const auto& flow : flows)
    {
        worst_delivered = flow.delivered && worst_delivered ? std::min(*flow.delivered, *worst_delivered)
                                                            : std::optional<double>();
    }
    std::sort(flows.begin(), flows.end(), [](const Flow& a, const Flow& b) {
        return a.messages_per_s.value_or(0) < b.messages_per_s.value_or(0);
    });
    Flow median = flows[flows.size() / 2];
    median.delivered = worst_delivered;
    return median;
}

std::unique_ptr<BenchTransport> flow_publisher(uint32_t domain)
{
    TransportOptions options;
    options.kind = TransportKind::moxel;
    options.domain = domain;
    options.participant_name = "Bench_Leader";
    options.send_topic = leader_topic;
    return make_transport(options, [](const BenchMessage&) {});
}

}  // namespace moxel_bench
