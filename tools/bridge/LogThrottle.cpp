#include "LogThrottle.h"

namespace moxel::bridge {

bool LogThrottle::admit(const std::string& key, Clock::time_point now, uint64_t& left_out)
{
    if (now - window_start_ >= window)
    {
        window_start_ = now;
        lines_in_window_ = 0;
    }
    const auto last = last_line_.find(key);
    const bool key_quiet = last == last_line_.end() || now - last->second >= window;
    if (!key_quiet || lines_in_window_ >= lines_per_window)
    {
        ++left_out_;
        return false;
    }
    if (last_line_.size() >= max_keys)
    {
        for (auto entry = last_line_.begin(); entry != last_line_.end();)
        {
            entry = now - entry->second >= window ? last_line_.erase(entry) : std::next(entry);
        }
        if (last_line_.size() >= max_keys)
        {
            last_line_.clear();
        }
    }
    last_line_[key] = now;
    ++lines_in_window_;
    left_out = left_out_;
    left_out_ = 0;
    return true;
}

std::string printable(const std::string& text, std::size_t limit)
{
    std::string line;
    for (const char c : text.substr(0, limit))
    {
        const auto byte = static_cast<unsigned char>(c);
        line += byte < 0x20 || byte == 0x7f ? '?' : c;
    }
    return text.size() > limit ? line + "..." : line;
}

}  // namespace moxel::bridge
