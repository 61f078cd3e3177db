#include "participant/ReceiveGate.h"

#include "common/AfterDatagram.h"

#include <fastdds/rtps/transport/ChainingTransport.h>
#include <fastdds/rtps/transport/ChainingTransportDescriptor.h>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastdds/rtps/transport/UDPv6TransportDescriptor.h>
#include <fastdds/rtps/transport/shared_mem/SharedMemTransportDescriptor.h>
#include <fastdds/rtps/network/SenderResource.h>

#include <algorithm>

namespace moxel::detail {
namespace {

using eprosima::fastdds::rtps::ChainingTransport;
using eprosima::fastdds::rtps::ChainingTransportDescriptor;
using eprosima::fastdds::rtps::TransportDescriptorInterface;
using eprosima::fastdds::rtps::SendResourceList;
using eprosima::fastdds::rtps::SharedMemTransportDescriptor;
using eprosima::fastdds::rtps::UDPv4TransportDescriptor;
using eprosima::fastdds::rtps::UDPv6TransportDescriptor;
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
        // What the datagram's readers leave for later runs once Fast DDS
        // has finished with it (the latency mode's deliveries).
        const AfterDatagram::Scope datagram;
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

/// Shared memory behind a gate. Still a shared-memory descriptor: Fast DDS
/// recognises the transport by its descriptor's type, and without one it
/// ignores the shared-memory locators that peers on this host announce.
struct GatedSharedMemDescriptor : SharedMemTransportDescriptor
{
    GatedSharedMemDescriptor(const SharedMemTransportDescriptor& settings, std::shared_ptr<ReceiveGate> gate_)
        : SharedMemTransportDescriptor(settings), gate(std::move(gate_))
    {
    }

    TransportInterface* create_transport() const override
    {
        const GatedDescriptor chained(std::make_shared<SharedMemTransportDescriptor>(*this), gate);
        return new GatedTransport(chained);
    }

    std::shared_ptr<ReceiveGate> gate;
};

ReceiveGate* gate_of(const std::shared_ptr<TransportDescriptorInterface>& descriptor)
{
    if (auto gated = std::dynamic_pointer_cast<GatedDescriptor>(descriptor))
    {
        return gated->gate.get();
    }
    if (auto gated = std::dynamic_pointer_cast<GatedSharedMemDescriptor>(descriptor))
    {
        return gated->gate.get();
    }
    return nullptr;
}

// What Fast DDS 2.9.1 registers when a participant uses its built-in
// transports (RTPSParticipantImpl's constructor): UDPv4 with the
// participant's socket buffer sizes, and shared memory whose segment is
// twice the larger buffer, with the same largest message.
void make_builtin_transports_explicit(eprosima::fastdds::dds::DomainParticipantQos& qos)
{
    auto& transport = qos.transport();
    transport.use_builtin_transports = false;
    auto udp = std::make_shared<UDPv4TransportDescriptor>();
    udp->sendBufferSize = transport.send_socket_buffer_size;
    udp->receiveBufferSize = transport.listen_socket_buffer_size;
    auto shared_memory = std::make_shared<SharedMemTransportDescriptor>();
    shared_memory->segment_size(std::max(transport.send_socket_buffer_size, transport.listen_socket_buffer_size) * 2);
    shared_memory->max_message_size(udp->max_message_size());
    transport.user_transports.insert(transport.user_transports.begin(), {udp, shared_memory});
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

void put_transports_behind_gates(eprosima::fastdds::dds::DomainParticipantQos& qos)
{
    if (qos.transport().use_builtin_transports)
    {
        make_builtin_transports_explicit(qos);
    }
    for (auto& descriptor : qos.transport().user_transports)
    {
        if (gate_of(descriptor) != nullptr)
        {
            continue;
        }
        if (auto shared_memory = std::dynamic_pointer_cast<SharedMemTransportDescriptor>(descriptor))
        {
            descriptor = std::make_shared<GatedSharedMemDescriptor>(*shared_memory, std::make_shared<ReceiveGate>());
        }
        else if (std::dynamic_pointer_cast<UDPv4TransportDescriptor>(descriptor) ||
                 std::dynamic_pointer_cast<UDPv6TransportDescriptor>(descriptor))
        {
            descriptor = behind_receive_gate(descriptor);
        }
    }
}

void open_receive_gates(const eprosima::fastdds::dds::DomainParticipantQos& qos)
{
    for (const auto& descriptor : qos.transport().user_transports)
    {
        if (ReceiveGate* gate = gate_of(descriptor))
        {
            gate->open();
        }
    }
}

}  // namespace moxel::detail
