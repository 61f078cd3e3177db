#include "moxel/detail/ReceiveGate.h"

#include <fastdds/rtps/transport/ChainingTransport.h>
#include <fastdds/rtps/transport/ChainingTransportDescriptor.h>
#include <fastdds/rtps/network/SenderResource.h>

namespace moxel::detail {
namespace {

using eprosima::fastdds::rtps::ChainingTransport;
using eprosima::fastdds::rtps::ChainingTransportDescriptor;
using eprosima::fastdds::rtps::TransportDescriptorInterface;
using eprosima::fastdds::rtps::SendResourceList;
using eprosima::fastdds::rtps::TransportInterface;
using eprosima::fastrtps::rtps::Locator_t;
using eprosima::fastrtps::rtps::LocatorsIterator;
using eprosima::fastrtps::rtps::octet;
using eprosima::fastrtps::rtps::SenderResource;

struct GatedDescriptor : ChainingTransportDescriptor
{
    GatedDescriptor(std::shared_ptr<TransportDescriptorInterface> low_level, std::shared_ptr<ReceiveGate> gate_)
        : ChainingTransportDescriptor(std::move(low_level)), gate(std::move(gate_))
    {
    }

    TransportInterface* create_transport() const override;

    std::shared_ptr<ReceiveGate> gate;
};

/// The low-level transport, with what it receives passed through the gate.
class GatedTransport : public ChainingTransport
{
public:
    explicit GatedTransport(const GatedDescriptor& descriptor) : ChainingTransport(descriptor), gate_(descriptor.gate) {}

    TransportDescriptorInterface* get_configuration() override { return low_level_transport_->get_configuration(); }

    // Sending stays the low-level transport's own: asked again for a locator,
    // the UDP transport looks for its own sender resources in the list, and
    // not finding the chained wrappers it would open a socket more each time.
    bool OpenOutputChannel(SendResourceList& sender_resource_list, const Locator_t& locator) override
    {
        return low_level_transport_->OpenOutputChannel(sender_resource_list, locator);
    }

    // Not reached: no sender resource of this transport is chained (above).
    bool send(SenderResource* low_sender_resource, const octet* buffer, uint32_t size, LocatorsIterator* begin,
              LocatorsIterator* end, const std::chrono::steady_clock::time_point& timeout) override
    {
        return low_sender_resource->send(buffer, size, begin, end, timeout);
    }

    void receive(ReceiveGate::Receiver* next, const octet* buffer, uint32_t size, const Locator_t& local,
                 const Locator_t& remote) override
    {
        gate_->pass(next, buffer, size, local, remote);
    }

    void shutdown() override { low_level_transport_->shutdown(); }

private:
    std::shared_ptr<ReceiveGate> gate_;
};

TransportInterface* GatedDescriptor::create_transport() const
{
    return new GatedTransport(*this);
}

}  // namespace

void ReceiveGate::pass(Receiver* next, const uint8_t* data, uint32_t size, const Locator& local, const Locator& remote)
{
    if (!open_.load(std::memory_order_acquire))
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!open_.load(std::memory_order_relaxed))
        {
            const std::size_t cost = sizeof(Held) + size;
            if (held_bytes_ + cost <= held_bytes_limit)
            {
                held_.push_back(Held{next, std::vector<uint8_t>(data, data + size), local, remote});
                held_bytes_ += cost;
            }
            return;
        }
    }
    next->OnDataReceived(data, size, local, remote);
}

void ReceiveGate::open()
{
    // Handed on under the lock: a datagram that arrives meanwhile waits for
    // the ones before it.
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_.load(std::memory_order_relaxed))
    {
        return;
    }
    for (const Held& held : held_)
    {
        held.next->OnDataReceived(held.data.data(), static_cast<uint32_t>(held.data.size()), held.local, held.remote);
    }
    held_.clear();
    held_bytes_ = 0;
    open_.store(true, std::memory_order_release);
}

std::size_t ReceiveGate::held_bytes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return held_bytes_;
}

std::shared_ptr<TransportDescriptorInterface> behind_receive_gate(std::shared_ptr<TransportDescriptorInterface> low_level)
{
    return std::make_shared<GatedDescriptor>(std::move(low_level), std::make_shared<ReceiveGate>());
}

void open_receive_gates(const eprosima::fastdds::dds::DomainParticipantQos& qos)
{
    for (const auto& descriptor : qos.transport().user_transports)
    {
        if (auto gated = std::dynamic_pointer_cast<GatedDescriptor>(descriptor))
        {
            gated->gate->open();
        }
    }
}

}  // namespace moxel::detail
