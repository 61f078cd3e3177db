#include "CloseNames.h"

#include <algorithm>
#include <cctype>

namespace moxel::tool {
namespace {

std::string lower_case(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Optimal string alignment distance: insertions, deletions, substitutions and
// swaps of two neighbours ("ecoh" is one step from "echo").
std::size_t edit_distance(const std::string& a, const std::string& b)
{
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i)
    {
        d[i][0] = i;
    }
    for (std::size_t j = 0; j <= b.size(); ++j)
    {
        d[0][j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i)
    {
        for (std::size_t j = 1; j <= b.size(); ++j)
        {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
            {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

}  // namespace

std::vector<std::string> close_names(const std::string& word, const std::vector<std::string>& candidates)
{
    // Case does not count; beyond that, one slip in a short name, two in a longer one.
    const std::string folded = lower_case(word);
    const std::size_t allowed = folded.size() <= 4 ? 1 : 2;
    std::vector<std::pair<std::size_t, std::string>> found;
    for (const auto& candidate : candidates)
    {
        if (candidate == word)
        {
            continue;
        }
        const std::size_t distance = edit_distance(folded, lower_case(candidate));
        if (distance <= allowed)
        {
            found.emplace_back(distance, candidate);
        }
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> names;
    for (auto& entry : found)
    {
        names.push_back(std::move(entry.second));
    }
    return names;
}

std::string quoted_choices(const std::vector<std::string>& names)
{
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i)
    {
        if (i > 0)
        {
            text += i + 1 == names.size() ? " or " : ", ";
        }
        text += "'" + names[i] + "'";
    }
    return text;
}

}  // namespace moxel::tool
