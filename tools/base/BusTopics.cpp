#include "BusTopics.h"

#include "moxel/Moxel.h"

namespace moxel::base {

std::vector<std::string> new_wire_topics(const moxel::BusSnapshot& snapshot, const std::set<std::string>& known)
{
    std::vector<std::string> topics;
    for (const auto& [name, topic] : snapshot.topics)
    {
        if (topic.type_name == Moxel::wire_type_name && known.count(name) == 0)
        {
            topics.push_back(name);
        }
    }
    return topics;
}

}  // namespace moxel::base
