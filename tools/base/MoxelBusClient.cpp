#include "BusClient.h"

#include "moxel/Moxel.h"

#include <stdexcept>

namespace moxel::base {

MoxelBusClient::MoxelBusClient(std::unique_ptr<Moxel> client) : client_(std::move(client)) {}

MoxelBusClient::~MoxelBusClient() = default;

Moxel& MoxelBusClient::client() const
{
    if (!client_)
    {
        throw std::logic_error("the bus client was used after its close()");
    }
    return *client_;
}

void MoxelBusClient::create_pub(const std::string& topic)
{
    client().create_pub(topic);
}

void MoxelBusClient::publish(const Message& message)
{
    client().publish(message.topic, moxel::OutgoingMessage{message.source, message.dest, message.type, message.aux1,
                                                           message.aux2, message.data.data(), message.data.size()});
}

bool MoxelBusClient::wait_for_subscribers(const std::string& topic, std::size_t count,
                                          std::chrono::milliseconds timeout)
{
    return client().wait_for_subscribers(topic, count, timeout);
}

bool MoxelBusClient::wait_for_acknowledgments(const std::string& topic, std::chrono::milliseconds timeout)
{
    return client().wait_for_acknowledgments(topic, timeout);
}

void MoxelBusClient::create_wire_sub(const std::string& topic, moxel::WireSampleFunction on_sample,
                                     const std::string& filter_expression,
                                     const std::vector<std::string>& filter_parameters)
{
    client().create_wire_sub(topic, std::move(on_sample), filter_expression, filter_parameters);
}

moxel::SubscriptionCounts MoxelBusClient::subscription_counts(const std::string& topic) const
{
    return client().subscription_counts(topic);
}

moxel::BusSnapshot MoxelBusClient::snapshot() const
{
    return client().snapshot();
}

void MoxelBusClient::close()
{
    client_.reset();
}

}  // namespace moxel::base
