#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace moxel_bench {

/// The message fields the scenarios look at, valid during the receive call:
/// no transport copies a payload for the benchmark's sake.
struct BenchMessage
{
    std::string_view dest;
    std::string_view type;
    const uint8_t* data = nullptr;
    std::size_t size = 0;
};

using ReceiveFunction = std::function<void(const BenchMessage&)>;

/// How long a send may wait for room. Slow readers (DDS-SQL filters on large
/// payloads) are measured, not failed.
constexpr uint16_t bench_blocking_ms = 30000;

/// One side of a leader/follower pair: the same scenario runs over each kind.
/// `latency_mode` is Moxel delivering on the receive thread.
enum class TransportKind { moxel, latency_mode, raw, uds };

TransportKind transport_kind_from(const std::string& name);
const char* name_of(TransportKind kind);

struct TransportOptions
{
    TransportKind kind = TransportKind::moxel;
    uint32_t domain = 0;
    std::string participant_name;
    std::string send_topic;     // empty: this side only receives
    std::string receive_topic;  // empty: this side only sends
    /// Only messages that pass this filter are received: our content filter
    /// on `moxel`, Fast DDS's DDS-SQL filter on `raw`.
    std::string filter;
    /// `uds`: this side's end of a SOCK_SEQPACKET socket pair.
    int socket_fd = -1;
    /// `raw`: the shared-memory segment's size; 0 for the size the client
    /// would choose on this host.
    uint32_t segment_size = 0;
    /// `moxel`: the client's log lines; dropped when empty.
    std::function<void(const std::string&)> log;
};

class BenchTransport
{
public:
    virtual ~BenchTransport() = default;

    /// Sends one message to the other side. Blocks while the transport has no room.
    virtual void send(const std::string& dest, const std::string& type, const uint8_t* data, std::size_t size) = 0;

    /// Waits until the other side's receiving end is connected; false on timeout.
    virtual bool wait_for_peer(std::chrono::milliseconds timeout) = 0;

    /// Waits until the other side acknowledged everything sent; false on timeout.
    virtual bool wait_for_acknowledgments(std::chrono::milliseconds timeout) = 0;
};

/// Creates the transport; `on_receive` is called for each message that
/// arrives, on a thread of the transport.
std::unique_ptr<BenchTransport> make_transport(const TransportOptions& options, ReceiveFunction on_receive);

std::unique_ptr<BenchTransport> make_moxel_transport(const TransportOptions& options, ReceiveFunction on_receive);
std::unique_ptr<BenchTransport> make_raw_transport(const TransportOptions& options, ReceiveFunction on_receive);
std::unique_ptr<BenchTransport> make_socket_transport(const TransportOptions& options, ReceiveFunction on_receive);

}  // namespace moxel_bench
