#include "RecordingMoxel.h"

#include <stdexcept>

namespace moxel_test {

Recording& recording()
{
    static Recording instance;
    return instance;
}

void reset_recording()
{
    recording() = Recording{};
}

}  // namespace moxel_test

using moxel_test::recording;

struct Moxel::Impl
{
};

Moxel::Moxel(uint32_t domain_id, uint16_t client_setting, std::string participant_name, LogFunction log)
{
    if (recording().fail_next_construction)
    {
        recording().fail_next_construction = false;
        throw std::runtime_error("stand-in bus client refused to start");
    }
    recording().constructions.push_back({domain_id, client_setting, std::move(participant_name)});
    recording().log = std::move(log);
}

Moxel::~Moxel()
{
    ++recording().destructions;
}

void Moxel::create_pub(std::string topic)
{
    recording().publishers.push_back(std::move(topic));
}

void Moxel::create_sub(std::string topic, MessageFunction on_message, std::string filter_expression,
                       std::vector<std::string> filter_parameters)
{
    recording().subscriptions.push_back(
        {std::move(topic), std::move(on_message), std::move(filter_expression), std::move(filter_parameters)});
}

void Moxel::publish(std::string topic, std::string source, std::string dest, std::string type, void* data,
                    uint64_t length, std::string aux1, std::string aux2)
{
    if (recording().on_publish)
    {
        recording().on_publish();
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    recording().publishes.push_back({std::move(topic), std::move(source), std::move(dest), std::move(type), data,
                                     length, std::move(aux1), std::move(aux2),
                                     std::vector<uint8_t>(bytes, bytes + length)});
}

bool Moxel::wait_for_subscribers(const std::string&, std::size_t, std::chrono::milliseconds)
{
    return true;
}

bool Moxel::wait_for_acknowledgments(const std::string&, std::chrono::milliseconds)
{
    return true;
}

Moxel::SubscriptionCounts Moxel::subscription_counts(const std::string&) const
{
    return {};
}
