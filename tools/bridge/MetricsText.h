#pragma once

// Prometheus's text exposition format (version 0.0.4), as the bridge
// writes its metrics: each family's HELP and TYPE lines, then its samples,
// label values escaped as the format says. A value type with no sockets:
// the caller gives the figures.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace moxel::bridge {

/// The content type of a scrape's answer.
inline constexpr const char* metrics_content_type = "text/plain; version=0.0.4; charset=utf-8";

class MetricsText
{
public:
    using Labels = std::vector<std::pair<std::string, std::string>>;

    /// Starts a family: `type` is "counter", "gauge" or "histogram".
    void family(const std::string& name, const char* type, const std::string& help);

    /// One sample of the family begun last: its name (the family's, or
    /// with a suffix such as "_bucket"), its labels and its value.
    void sample(const std::string& name, const Labels& labels, double value);
    void sample(const std::string& name, const Labels& labels, uint64_t value);

    /// A histogram's samples: cumulative counts per upper bound (`counts`
    /// per bucket, not cumulative, the last one +Inf's), their sum and count.
    void histogram(const std::string& name, const Labels& labels, const std::vector<double>& bounds,
                   const std::vector<uint64_t>& counts, double sum);

    const std::string& text() const { return text_; }

    /// `value` as a label value: backslash, double quote and line feed
    /// escaped; bytes that are not UTF-8 replaced, so that any name off the
    /// bus makes a valid scrape.
    static std::string escaped(const std::string& value);

private:
    void labels_and_value(const Labels& labels, const std::string& value);

    std::string text_;
};

}  // namespace moxel::bridge
