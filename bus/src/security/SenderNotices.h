#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace moxel::detail::security {

/// Which messages whose `source` differs from their writer's certificate CN
/// a secure participant logs: the first few distinct sources of each writer,
/// then one line saying that the writer's later mismatches are only counted.
/// What it keeps per writer is bounded, so no member can flood the log or
/// the memory by varying its sources. A plain value type; its owner locks.
template <typename Writer>
class SenderNotices
{
public:
    static constexpr std::size_t sources_logged_per_writer = 4;

    enum class Notice
    {
        none,
        /// Log this source: one of the writer's first distinct ones.
        this_source,
        /// Log once that the writer's further mismatches are counted, not logged.
        summary,
    };

    /// A message of `writer` whose source is `source`, not its CN.
    Notice mismatch(const Writer& writer, const std::string& source)
    {
        Entry& entry = writers_[writer];
        if (std::find(entry.logged.begin(), entry.logged.end(), source) != entry.logged.end())
        {
            return Notice::none;
        }
        if (entry.logged.size() < sources_logged_per_writer)
        {
            entry.logged.push_back(source);
            return Notice::this_source;
        }
        return ++entry.further == 1 ? Notice::summary : Notice::none;
    }

    /// Mismatching messages of `writer` beyond its logged sources.
    uint64_t further(const Writer& writer) const
    {
        const auto it = writers_.find(writer);
        return it == writers_.end() ? 0 : it->second.further;
    }

    /// Forgets the writers for which `gone` holds (their member left).
    template <typename Predicate>
    void forget_if(Predicate gone)
    {
        for (auto it = writers_.begin(); it != writers_.end();)
        {
            it = gone(it->first) ? writers_.erase(it) : std::next(it);
        }
    }

    std::size_t writers() const { return writers_.size(); }

private:
    struct Entry
    {
        std::vector<std::string> logged;
        uint64_t further = 0;
    };
    std::map<Writer, Entry> writers_;
};

}  // namespace moxel::detail::security
