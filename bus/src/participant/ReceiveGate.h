#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>
#include <fastdds/rtps/transport/TransportDescriptorInterface.h>
#include <fastdds/rtps/transport/TransportReceiverInterface.h>

namespace moxel::detail {

/// What a participant's sockets take in before Fast DDS 2.9.1 can take it in.
///
/// Fast DDS opens a participant's sockets, and starts their receive threads,
/// when it creates the participant, but registers the participant's message
/// receivers only at the end of `RTPSParticipantImpl::enable()`, after
/// `BuiltinProtocols::enable()` has sent the first announcement; until then
/// every datagram is read and dropped. A running member answers that
/// announcement at once, often before the newcomer has registered, and does
/// not answer a member it already knows again: the newcomer then waits for
/// that member's next periodic announcement. The gate keeps what arrives
/// before it opens and hands it on, in arrival order, when it opens.
class ReceiveGate
{
public:
    using Receiver = eprosima::fastdds::rtps::TransportReceiverInterface;
    using Locator = eprosima::fastrtps::rtps::Locator_t;

    /// What the gate keeps at most, bookkeeping included; past it, datagrams
    /// are dropped as Fast DDS would have dropped them. A start takes in a few
    /// announcements of about 500 bytes each.
    static constexpr std::size_t held_bytes_limit = 1024u * 1024u;

    /// Hands a datagram to `next` once the gate is open, and keeps a copy until then.
    void pass(Receiver* next, const uint8_t* data, uint32_t size, const Locator& local, const Locator& remote);

    /// Hands on what the gate kept, in arrival order, then lets every datagram through at once.
    void open();

    std::size_t held_bytes() const;

private:
    struct Held
    {
        Receiver* next;
        std::vector<uint8_t> data;
        Locator local;
        Locator remote;
    };

    mutable std::mutex mutex_;
    std::atomic<bool> open_{false};
    std::deque<Held> held_;
    std::size_t held_bytes_ = 0;
};

/// `low_level` (a UDP transport) behind a gate that stays shut until
/// open_receive_gates is called with the QoS that holds the result.
std::shared_ptr<eprosima::fastdds::rtps::TransportDescriptorInterface> behind_receive_gate(
    std::shared_ptr<eprosima::fastdds::rtps::TransportDescriptorInterface> low_level);

/// Puts every UDP and shared-memory transport of `qos` behind a gate, as the
/// host-local default has it: the transports an XML profile names, and Fast
/// DDS's built-in ones (made explicit with the same settings). Without it a
/// member with a profile loses the answers to its first announcement and
/// meets the running members only at their next periodic announcement:
/// one-shot senders then published and left before meeting them. Shared
/// memory stays a shared-memory descriptor to Fast DDS, which takes the
/// locators of this host's peers only when it sees one. TCP transports are
/// left as they are.
void put_transports_behind_gates(eprosima::fastdds::dds::DomainParticipantQos& qos);

/// Opens the gate of every transport of `qos` that has one; call it once the
/// participant created with `qos` is enabled (create_participant returned it).
void open_receive_gates(const eprosima::fastdds::dds::DomainParticipantQos& qos);

}  // namespace moxel::detail
