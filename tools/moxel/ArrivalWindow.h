#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

namespace moxel::tool {

/// The rate and interval jitter of the arrivals in a window.
struct WindowFigures
{
    double window_s = 0;       // the window asked for
    std::size_t messages = 0;  // arrivals in it
    double span_s = 0;         // from the first to the last of them
    double rate = 0;           // messages/s over the span
    double byte_rate = 0;      // payload bytes/s over the span
    double interval_min = 0, interval_max = 0, interval_stddev = 0;  // seconds between arrivals
    /// From the writer's source time stamp to the reception, in seconds (a
    /// writer on another host adds the difference of the two clocks).
    double latency_p50 = 0, latency_max = 0;
};

/// Arrivals of one subscription over a sliding time window, and the totals
/// since the start. Called from the delivery thread and read from another.
class ArrivalWindow
{
public:
    using Clock = std::chrono::steady_clock;

    /// Memory stays bounded at any rate: beyond this many arrivals the
    /// window covers the latest ones only (its span says how long they took).
    static constexpr std::size_t max_arrivals = 100000;

    explicit ArrivalWindow(std::chrono::duration<double> window);

    void add(Clock::time_point when, std::size_t bytes, double latency_s);

    /// The figures of the arrivals within the window before `now`.
    WindowFigures figures(Clock::time_point now);

    /// Messages and payload bytes since the start.
    std::pair<uint64_t, uint64_t> totals() const;

private:
    struct Arrival
    {
        Clock::time_point when;
        std::size_t bytes;
        double latency_s;
    };

    void forget_before(Clock::time_point oldest);

    const std::chrono::duration<double> window_;
    mutable std::mutex mutex_;
    std::deque<Arrival> arrivals_;
    uint64_t messages_ = 0;
    uint64_t bytes_ = 0;
};

}  // namespace moxel::tool
