#pragma once

#include <cstddef>
#include <cstdint>

#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>

namespace moxel::detail {

/// What one TCP connection's send queue holds at most, in bytes: four of
/// the largest messages `publish` takes. On a TCP link nothing is lost, and
/// what the queue holds is what was published and not yet written out; a
/// message that a full queue is handed is dropped, as a full UDP socket
/// buffer drops, and the writer's reliability sends it again.
constexpr std::size_t tcp_send_queue_bytes = 16u * 1024u * 1024u;

/// The socket buffers a TCP transport asks for at least. Fast DDS 2.9.1
/// puts a heartbeat into a sample's fragments each time the smallest send
/// buffer of the participant's transports has been sent (64 KiB by default
/// for TCP: every fragment), and on a slow link the reader then asks again
/// for all the fragments still on their way, and the writer sends them
/// again, one heartbeat after the next (a 1 MiB round trip over 100 ms and
/// 2 % loss took 40 s instead of 8). Above the largest message `publish`
/// takes, no heartbeat goes out in the middle of one. Linux grants at most
/// net.core.wmem_max and rmem_max (twice that, counting its overhead).
constexpr uint32_t tcp_socket_buffer_bytes = 8u * 1024u * 1024u;

/// Puts every TCP transport of `qos` behind a send queue per connection,
/// written out by a thread of the queue's own ("mx-tcp-send").
///
/// Fast DDS 2.9.1 writes to a TCP socket on the thread that sends (the
/// publishing thread, with the writer's lock and the participant's send lock
/// held) and waits there until the socket takes the whole message; one
/// receive thread per connection reads the socket and hands each message to
/// the writer or reader it is for, waiting for that entity's lock. When both
/// ends send more than the link takes, each end's sender waits for the other
/// to read and each receive thread waits for its own sender's lock: both
/// hang for good. Behind the queue no Fast DDS thread waits on a socket, the
/// receive threads keep reading, and `publish` never waits on the link.
/// Raises their socket buffers to tcp_socket_buffer_bytes.
void queue_tcp_sends(eprosima::fastdds::dds::DomainParticipantQos& qos);

}  // namespace moxel::detail
