#include "DropCountsText.h"

namespace moxel::base {

std::string drop_counts_text(const moxel::SubscriptionCounts& counts)
{
    std::string text;
    for (const moxel::DropCount& drop : moxel::drop_counts)
    {
        text += (text.empty() ? "" : ", ") + std::string(drop.words) + " " + std::to_string(counts.*drop.count);
    }
    return text;
}

std::string drop_counts_json(const moxel::SubscriptionCounts& counts)
{
    std::string json;
    for (const moxel::DropCount& drop : moxel::drop_counts)
    {
        json += (json.empty() ? "\"" : ",\"") + std::string(drop.key) + "\":" + std::to_string(counts.*drop.count);
    }
    return json;
}

}  // namespace moxel::base
