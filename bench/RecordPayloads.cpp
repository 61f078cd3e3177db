#include "RecordPayloads.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace moxel_bench {
namespace {

// 4 MiB of 64 KiB payloads: past zstd's 2 MiB window at level 3, four
// times the recorder's 1 MiB chunk.
constexpr std::size_t ring_bytes = std::size_t(4) << 20;

/// The readings of channel after channel, continuing from `sample`, the
/// index of the first of them in the whole flow of readings.
void fill_with_readings(std::vector<uint8_t>& payload, uint64_t sample, uint64_t& random)
{
    constexpr int channels = 4;
    constexpr double amplitude = 500;
    constexpr double noise_sigma = 8;
    const auto uniform = [&random] {
        random ^= random << 13;
        random ^= random >> 7;
        random ^= random << 17;
        return double(random & 0xFFFF) / 65536.0 - 0.5;
    };
    for (std::size_t at = 0; at + 2 <= payload.size(); at += 2, ++sample)
    {
        const int channel = int(sample % channels);
        const double time = double(sample / channels);
        double value = 200.0 * (channel + 1) + amplitude * std::sin(time * 0.001 * (channel + 1) + channel);
        // A sum of four uniform draws: near enough to a normal noise.
        double noise = 0;
        for (int draw = 0; draw < 4; ++draw)
        {
            noise += uniform();
        }
        value += noise * noise_sigma * std::sqrt(3.0);
        const auto reading = static_cast<int16_t>(std::lround(value));
        std::memcpy(payload.data() + at, &reading, sizeof reading);
    }
}

}  // namespace

const char* payload_kind_name(PayloadKind kind)
{
    return kind == PayloadKind::sensor ? "sensor" : "filler";
}

RecordPayloads::RecordPayloads(PayloadKind kind, std::size_t size)
{
    if (kind == PayloadKind::filler)
    {
        ring_.emplace_back(size, 0x5A);
        return;
    }
    constexpr std::size_t most_payloads = 4096;
    const std::size_t count = std::clamp<std::size_t>(ring_bytes / std::max<std::size_t>(size, 1), 1, most_payloads);
    uint64_t random = 88172645463325252ull;
    uint64_t sample = 0;
    for (std::size_t index = 0; index < count; ++index)
    {
        std::vector<uint8_t> payload(size);
        fill_with_readings(payload, sample, random);
        sample += size / 2;
        ring_.push_back(std::move(payload));
    }
}

const std::vector<uint8_t>& RecordPayloads::of_message(uint32_t sequence)
{
    std::vector<uint8_t>& payload = ring_[sequence % ring_.size()];
    std::memcpy(payload.data(), &sequence, std::min(payload.size(), sizeof sequence));
    return payload;
}

}  // namespace moxel_bench
