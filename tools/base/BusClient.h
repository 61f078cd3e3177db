#pragma once

#include "Message.h"

#include "moxel/BusSnapshot.h"
#include "moxel/Types.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class Moxel;

namespace moxel::base {

/// What the recorder, the player and the bridge ask of a bus client: the
/// members of Moxel they use, behind one face, so that their tests stand in
/// for the bus (a recording stand-in, with no participant) where the tool
/// gives them a Moxel (MoxelBusClient). Each member is Moxel's, with its
/// errors and its threads; close() ends the client.
class BusClient
{
public:
    virtual ~BusClient() = default;

    virtual void create_pub(const std::string& topic) = 0;
    /// Publishes `message` on its topic.
    virtual void publish(const Message& message) = 0;
    virtual bool wait_for_subscribers(const std::string& topic, std::size_t count,
                                      std::chrono::milliseconds timeout) = 0;
    virtual bool wait_for_acknowledgments(const std::string& topic, std::chrono::milliseconds timeout) = 0;

    virtual void create_wire_sub(const std::string& topic, moxel::WireSampleFunction on_sample,
                                 const std::string& filter_expression,
                                 const std::vector<std::string>& filter_parameters) = 0;
    virtual moxel::SubscriptionCounts subscription_counts(const std::string& topic) const = 0;
    virtual moxel::BusSnapshot snapshot() const = 0;

    /// Ends the client: once it returns, no callback of its subscriptions
    /// runs any more. Every other member throws std::logic_error after it.
    virtual void close() = 0;
};

/// A BusClient over a Moxel that it owns.
class MoxelBusClient final : public BusClient
{
public:
    explicit MoxelBusClient(std::unique_ptr<Moxel> client);
    ~MoxelBusClient() override;

    /// The client itself, for what only the tool asks of it.
    Moxel& client() const;

    void create_pub(const std::string& topic) override;
    void publish(const Message& message) override;
    bool wait_for_subscribers(const std::string& topic, std::size_t count,
                              std::chrono::milliseconds timeout) override;
    bool wait_for_acknowledgments(const std::string& topic, std::chrono::milliseconds timeout) override;
    void create_wire_sub(const std::string& topic, moxel::WireSampleFunction on_sample,
                         const std::string& filter_expression,
                         const std::vector<std::string>& filter_parameters) override;
    moxel::SubscriptionCounts subscription_counts(const std::string& topic) const override;
    moxel::BusSnapshot snapshot() const override;
    void close() override;

private:
    std::unique_ptr<Moxel> client_;
};

}  // namespace moxel::base
