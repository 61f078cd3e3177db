#pragma once

#include <string>
#include <vector>

namespace moxel::tool {

/// The names of `candidates` that `word` is probably a slip for: the same
/// name in another case, or one a couple of letters away (a typo, a letter
/// left out or doubled). Closest first; `word` itself is never among them.
std::vector<std::string> close_names(const std::string& word, const std::vector<std::string>& candidates);

/// "'a'", "'a' or 'b'", "'a', 'b' or 'c'".
std::string quoted_choices(const std::vector<std::string>& names);

}  // namespace moxel::tool
