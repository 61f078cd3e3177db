#include "BenchSetup.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace moxel_bench {
namespace {

const std::string addressed = "Vesk_Service";
const std::string filter_expression = "dest = '" + addressed + "'";

struct FilterCost
{
    std::optional<double> cpu_us_per_rejected, delivered;
};

// Every 1,000th message is addressed to the filtered subscriber; "start" and
// "end" (addressed too) bracket the flood for its CPU clock.
FilterCost flood(BenchSetup& setup, TransportKind kind, std::size_t payload_size, uint64_t count)
{
    FollowerPair pair(setup, kind, FollowerRole::filter, 0, filter_expression, [](const BenchMessage&) {});
    std::vector<uint8_t> payload(payload_size, 0xA5);
    pair.leader().send(addressed, "start", nullptr, 0);
    uint64_t addressed_count = 0;
    for (uint64_t i = 0; i < count; ++i)
    {
        const bool to_subscriber = i % 1000 == 999;
        addressed_count += to_subscriber ? 1 : 0;
        pair.leader().send(to_subscriber ? addressed : "Pold_Service", "command", payload.data(), payload.size());
    }
    pair.leader().send(addressed, "end", nullptr, 0);
    const auto result = pair.result(std::chrono::seconds(120));
    if (!result || result->size() < 3)
    {
        return {};
    }
    const double rejected = double(count - addressed_count);
    return {(*result)[2] / rejected, (*result)[0] / double(addressed_count)};
}

}  // namespace

void run_filtering(BenchSetup& setup, Figures& figures)
{
    struct Size
    {
        const char* name;
        std::size_t bytes;
    };
    const Size sizes[] = {{"4B", 4}, {"8KiB", 8192}};
    const uint64_t count = setup.count(100000, 1000);
    std::printf("\n== filtering: %llu messages, 1 in 1,000 addressed to the subscriber; its CPU per rejected one\n",
                static_cast<unsigned long long>(count));
    std::printf("%-8s %-7s %9s %16s %10s\n", "filter", "payload", "messages", "CPU µs/rejected", "delivered");
    for (const auto& size : sizes)
    {
        struct Variant
        {
            const char* name;
            TransportKind kind;
        };
        // Our filter is the bus client's; DDS-SQL is Fast DDS's own, on a plain reader.
        for (const Variant variant : {Variant{"ours", TransportKind::moxel}, Variant{"ddssql", TransportKind::raw}})
        {
            // DDS-SQL takes milliseconds per 8 KiB message: a full flood would
            // take many minutes, and the cost per message is the figure.
            const bool slow = variant.kind == TransportKind::raw && size.bytes > 4;
            const uint64_t sent = slow ? std::min<uint64_t>(count, setup.count(1000, 100)) : count;
            const FilterCost cost = flood(setup, variant.kind, size.bytes, sent);
            const std::string suffix = std::string(variant.name) + "." + size.name;
            figures.set("filter_reject_cpu_us." + suffix, cost.cpu_us_per_rejected);
            figures.set("filter_delivered." + suffix, cost.delivered);
            std::printf("%-8s %-7s %9llu %16.2f %10.4f\n", variant.name, size.name,
                        static_cast<unsigned long long>(sent), cost.cpu_us_per_rejected.value_or(NAN),
                        cost.delivered.value_or(NAN));
        }
        const std::string suffix = std::string(".") + size.name;
        figures.set("filter_ratio.ddssql_ours" + suffix,
                    ratio(figures.get("filter_reject_cpu_us.ddssql" + suffix),
                          figures.get("filter_reject_cpu_us.ours" + suffix)));
        std::printf("DDS-SQL/ours %s: %.1fx\n", size.name, figures.get("filter_ratio.ddssql_ours" + suffix).value_or(NAN));
    }
}

}  // namespace moxel_bench
