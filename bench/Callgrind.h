// Instructions counted by callgrind (Debian's valgrind): a process run under
// it with a short and with a long flow, and the difference of the two
// counts over the difference of their messages is what one more message
// costs it (start-up and teardown cancel out). Counts of instructions, not
// of time: the same whatever else the host does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace moxel_bench {

/// Whether valgrind is installed.
bool callgrind_available();

/// The program line that runs a process under callgrind, its counts into `out_file`.
std::vector<std::string> callgrind_launcher(const std::string& out_file);

/// The instructions callgrind counted in the whole run ("summary:" or "totals:").
std::optional<double> callgrind_instructions(const std::string& out_file);

/// (many - few) / (long_flow - short_flow) when both counts are known.
std::optional<double> per_message(std::optional<double> few, std::optional<double> many, uint64_t short_flow,
                                  uint64_t long_flow);

}  // namespace moxel_bench
