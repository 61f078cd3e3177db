#pragma once

// What the record scenario publishes: the payloads of its flows, one per
// message, so that the recorder's compression meets bytes like those of a
// real bus.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace moxel_bench {

enum class PayloadKind {
    /// Every byte 0x5A: what any codec packs at memory speed.
    filler,
    /// Noisy 16-bit readings of four interleaved channels (a slow wave of
    /// ±500 and noise of σ 8 LSB, as an ADC gives): zstd packs them some
    /// 1.3 times at a quarter of a GB/s, lz4 not at all, as with real
    /// sensor data.
    sensor,
};

const char* payload_kind_name(PayloadKind kind);

/// The payloads of a flow, `size` bytes each. Sensor payloads come from a
/// ring of distinct ones larger than a chunk and than zstd's window, so that
/// no chunk holds the same readings twice.
class RecordPayloads
{
public:
    RecordPayloads(PayloadKind kind, std::size_t size);

    /// The payload of message `sequence` (its first bytes are the sequence),
    /// valid until the next call.
    const std::vector<uint8_t>& of_message(uint32_t sequence);

private:
    std::vector<std::vector<uint8_t>> ring_;
};

}  // namespace moxel_bench
