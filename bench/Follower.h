#pragma once

#include "BenchTransport.h"

#include <cstdint>
#include <string>

namespace moxel_bench {

/// Topics of a leader/follower pair: the leader sends on one, the follower
/// answers on the other.
inline const std::string leader_topic = "BenchPing";
inline const std::string follower_topic = "BenchPong";

/// What the follower process does with the leader's messages.
enum class FollowerRole
{
    echo,    // sends each message back; ends at a message of type "end"
    count,   // counts them; reports when `expect` came or the flow stopped
    filter,  // receives through a filter; reports its CPU time between "start" and "end"
    latency, // counts them like `count` and reports the one-way delay of each (see stamp_send_time)
};

FollowerRole follower_role_from(const std::string& name);
const char* name_of(FollowerRole role);

struct FollowerOptions
{
    FollowerRole role = FollowerRole::echo;
    TransportKind transport = TransportKind::moxel;
    uint32_t domain = 0;
    uint64_t expect = 0;
    std::string filter;
    int socket_fd = -1;
    uint32_t segment_size = 0;
    /// Prints the transport's log lines as "log: <line>".
    bool print_log = false;
    /// The CPUs the follower runs on ("3", "3,4"); empty: any.
    std::string cpus;
};

/// Runs the follower side; prints "ready" once it receives, then one result line.
int run_follower(const FollowerOptions& options);

/// The leader's sequence number: the first four payload bytes, in host order.
uint32_t sequence_of(const BenchMessage& message);

/// Payload bytes 8..15 carry the leader's send time for the latency role.
constexpr std::size_t send_time_offset = 8;
constexpr std::size_t latency_payload_min = send_time_offset + sizeof(uint64_t);
void stamp_send_time(uint8_t* payload, uint64_t ns);

/// Monotonic time in ns; CLOCK_MONOTONIC is one clock for every process of the host.
uint64_t monotonic_ns();

/// User plus system CPU time of this process, in µs.
double process_cpu_us();

}  // namespace moxel_bench
