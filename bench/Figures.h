#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace moxel_bench {

/// The figures of one run, under dotted keys ("rtt_us.moxel.median"), written
/// out as nested JSON objects. A figure that could not be measured is null.
class Figures
{
public:
    void set(const std::string& key, std::optional<double> value);
    std::optional<double> get(const std::string& key) const;

    /// Nested JSON, keys in the order they were first set.
    std::string to_json() const;

private:
    std::vector<std::string> order_;
    std::map<std::string, std::optional<double>> values_;
};

/// A target beside its figure, for the summary table.
struct Target
{
    std::string what;
    std::optional<double> figure;
    std::string comparison;  // "<=" or ">="
    double limit;
};

/// Prints each target with its figure and whether it is met.
void print_targets(const std::vector<Target>& targets);

}  // namespace moxel_bench
