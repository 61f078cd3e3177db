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
};

/// Runs the follower side; prints "ready" once it receives, then one result line.
int run_follower(const FollowerOptions& options);

/// The leader's sequence number: the first four payload bytes, in host order.
uint32_t sequence_of(const BenchMessage& message);

/// Monotonic time in ns; CLOCK_MONOTONIC is one clock for every process of the host.
uint64_t monotonic_ns();

/// User plus system CPU time of this process, in µs.
double process_cpu_us();

}  // namespace moxel_bench
