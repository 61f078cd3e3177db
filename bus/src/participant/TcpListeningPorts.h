#pragma once

#include <string>

#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>

namespace moxel::detail {

/// Throws std::runtime_error, naming the port, the address and the cause,
/// when a listening port of a TCP transport of `qos` cannot be bound here
/// (another process listens on it, or it is not this host's address).
/// Fast DDS 2.9.1 only logs that its acceptor failed and starts the
/// participant without it: a member that no other member can then reach.
/// `participant` names the participant in the error.
void refuse_unbindable_tcp_listening_ports(const eprosima::fastdds::dds::DomainParticipantQos& qos,
                                           const std::string& participant);

}  // namespace moxel::detail
