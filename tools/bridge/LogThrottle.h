#pragma once

// Which warnings of a kind that clients can set off at will get a line of
// their own: each key (a refused origin, a closed client's address) at most
// once a minute, and at most ten lines a minute in all; those left out are
// counted and said with the next line. A value type: the caller gives the
// time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace moxel::bridge {

class LogThrottle
{
public:
    using Clock = std::chrono::steady_clock;

    static constexpr auto window = std::chrono::minutes(1);
    static constexpr std::size_t lines_per_window = 10;
    /// Keys remembered at once; beyond, the oldest window's are forgotten.
    static constexpr std::size_t max_keys = 256;

    /// Whether a warning for `key` gets a line at `now`; when it does,
    /// `left_out` is how many were left out since the last line.
    bool admit(const std::string& key, Clock::time_point now, uint64_t& left_out);

private:
    std::map<std::string, Clock::time_point> last_line_;
    Clock::time_point window_start_{};
    std::size_t lines_in_window_ = 0;
    uint64_t left_out_ = 0;
};

/// `text` fit for one line of a log: control characters replaced, at most
/// `limit` bytes. For what clients send (an Origin, a Host).
std::string printable(const std::string& text, std::size_t limit = 200);

}  // namespace moxel::bridge
