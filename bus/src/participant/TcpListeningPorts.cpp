#include "participant/TcpListeningPorts.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fastdds/rtps/transport/TCPv4TransportDescriptor.h>
#include <fastdds/rtps/transport/TCPv6TransportDescriptor.h>

namespace moxel::detail {
namespace {

using eprosima::fastdds::rtps::TCPTransportDescriptor;
using eprosima::fastdds::rtps::TCPv4TransportDescriptor;
using eprosima::fastdds::rtps::TCPv6TransportDescriptor;

/// Binds a socket to `address`:`port` as Fast DDS's acceptor does (with
/// SO_REUSEADDR, so that connections of an earlier run in TIME_WAIT do not
/// count) and closes it; the errno of the failure, or 0.
int bind_error(int family, const std::string& address, uint16_t port)
{
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == AF_INET)
    {
        auto* ipv4 = reinterpret_cast<sockaddr_in*>(&storage);
        ipv4->sin_family = AF_INET;
        ipv4->sin_port = htons(port);
        if (inet_pton(AF_INET, address.c_str(), &ipv4->sin_addr) != 1)
        {
            return EINVAL;
        }
        length = sizeof(sockaddr_in);
    }
    else
    {
        auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&storage);
        ipv6->sin6_family = AF_INET6;
        ipv6->sin6_port = htons(port);
        if (inet_pton(AF_INET6, address.c_str(), &ipv6->sin6_addr) != 1)
        {
            return EINVAL;
        }
        length = sizeof(sockaddr_in6);
    }
    const int socket_fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_fd < 0)
    {
        return errno;
    }
    const int on = 1;
    setsockopt(socket_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const int result = bind(socket_fd, reinterpret_cast<const sockaddr*>(&storage), length) == 0 ? 0 : errno;
    close(socket_fd);
    return result;
}

void check(const TCPTransportDescriptor& tcp, int family, const std::string& participant)
{
    // Fast DDS binds every listening port on each whitelisted address, or
    // on all of them.
    std::vector<std::string> addresses = tcp.interfaceWhiteList;
    if (addresses.empty())
    {
        addresses.push_back(family == AF_INET ? "0.0.0.0" : "::");
    }
    for (const uint16_t port : tcp.listening_ports)
    {
        for (const std::string& address : addresses)
        {
            if (const int error = bind_error(family, address, port))
            {
                const std::string cause = error == EADDRINUSE ? "another process listens on it"
                                          : error == EADDRNOTAVAIL ? "the address is not one of this host's"
                                                                   : "it cannot be bound";
                throw std::runtime_error("cannot create the bus participant \"" + participant +
                                         "\": the TCP listening port " + std::to_string(port) + " on " + address +
                                         " of its profile is not free: " + cause + " (" + std::strerror(error) +
                                         "); no other member could reach it");
            }
        }
    }
}

}  // namespace

void refuse_unbindable_tcp_listening_ports(const eprosima::fastdds::dds::DomainParticipantQos& qos,
                                           const std::string& participant)
{
    for (const auto& descriptor : qos.transport().user_transports)
    {
        if (auto tcp = std::dynamic_pointer_cast<TCPv4TransportDescriptor>(descriptor))
        {
            check(*tcp, AF_INET, participant);
        }
        else if (auto tcp6 = std::dynamic_pointer_cast<TCPv6TransportDescriptor>(descriptor))
        {
            check(*tcp6, AF_INET6, participant);
        }
    }
}

}  // namespace moxel::detail
