#include "ArrivalWindow.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace moxel::tool {

ArrivalWindow::ArrivalWindow(std::chrono::duration<double> window) : window_(window) {}

void ArrivalWindow::add(Clock::time_point when, std::size_t bytes, double latency_s)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++messages_;
    bytes_ += bytes;
    arrivals_.push_back({when, bytes, latency_s});
    if (arrivals_.size() > max_arrivals)
    {
        arrivals_.pop_front();
    }
}

void ArrivalWindow::forget_before(Clock::time_point oldest)
{
    while (!arrivals_.empty() && arrivals_.front().when < oldest)
    {
        arrivals_.pop_front();
    }
}

WindowFigures ArrivalWindow::figures(Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    forget_before(now - std::chrono::duration_cast<Clock::duration>(window_));
    WindowFigures figures;
    figures.window_s = window_.count();
    figures.messages = arrivals_.size();
    if (arrivals_.empty())
    {
        return figures;
    }
    std::vector<double> latencies;
    latencies.reserve(arrivals_.size());
    for (const Arrival& arrival : arrivals_)
    {
        latencies.push_back(arrival.latency_s);
    }
    std::nth_element(latencies.begin(), latencies.begin() + latencies.size() / 2, latencies.end());
    figures.latency_p50 = latencies[latencies.size() / 2];
    figures.latency_max = *std::max_element(latencies.begin(), latencies.end());
    if (arrivals_.size() < 2)
    {
        return figures;
    }
    figures.span_s = std::chrono::duration<double>(arrivals_.back().when - arrivals_.front().when).count();
    // Bytes of every arrival but the first: they came within the span.
    double bytes = 0;
    double sum = 0, sum_of_squares = 0;
    figures.interval_min = INFINITY;
    for (std::size_t i = 1; i < arrivals_.size(); ++i)
    {
        const double interval = std::chrono::duration<double>(arrivals_[i].when - arrivals_[i - 1].when).count();
        figures.interval_min = std::min(figures.interval_min, interval);
        figures.interval_max = std::max(figures.interval_max, interval);
        sum += interval;
        sum_of_squares += interval * interval;
        bytes += double(arrivals_[i].bytes);
    }
    const double intervals = double(arrivals_.size() - 1);
    const double mean = sum / intervals;
    figures.interval_stddev = std::sqrt(std::max(0.0, sum_of_squares / intervals - mean * mean));
    if (figures.span_s > 0)
    {
        figures.rate = intervals / figures.span_s;
        figures.byte_rate = bytes / figures.span_s;
    }
    return figures;
}

std::pair<uint64_t, uint64_t> ArrivalWindow::totals() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return {messages_, bytes_};
}

}  // namespace moxel::tool
