#pragma once

#include <string>
#include <vector>

namespace moxel::base {

/// `text` as a JSON string, quoted, with quotes, backslashes and control
/// bytes escaped.
std::string json_string(const std::string& text);

/// `texts` as a JSON array of strings.
std::string json_strings(const std::vector<std::string>& texts);

/// A number as JSON writes it: finite, "null" otherwise.
std::string json_number(double value);

}  // namespace moxel::base
