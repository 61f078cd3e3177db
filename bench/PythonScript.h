// bench/python_bench.py as the benchmark runs it: by the Python the module
// is built for, as a process of its own, with the build's module first on
// its path; and what the Python and C++ sides of the python scenarios share.
#pragma once

#include "BenchSetup.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace moxel_bench {

/// The Python the module is built for, and the build's folder of the module.
extern const char* const python_program;
extern const char* const python_module_dir;

/// Whether the build's python folder holds the package with its extension.
bool python_module_built();

/// The number after `"key": ` in the script's JSON line; nullopt for null or none.
std::optional<double> json_number(const std::string& json, const std::string& key);

/// The numbers of the list after `"key": ` in the script's JSON line.
std::vector<double> json_numbers(const std::string& json, const std::string& key);

/// python_bench.py in one of its modes; `launcher` is a program line it
/// runs under (valgrind, say).
class PythonScript
{
public:
    PythonScript(const std::string& mode, uint32_t domain, const std::vector<std::string>& options = {},
                 const std::vector<std::string>& launcher = {});

    /// Waits for its "ready" line; std::runtime_error after `within`.
    void wait_ready(std::chrono::seconds within = std::chrono::seconds(15));

    /// Its figures, the JSON object of its last line, as soon as they come.
    std::string figures(std::chrono::seconds within = std::chrono::seconds(120));

    /// Waits for the script to end by itself, after its figures.
    void finish(std::chrono::seconds within = std::chrono::seconds(10));

private:
    std::string mode_;
    moxel::harness::ChildProcess child_;
};

/// How python_bench.py sink's callback gets each payload.
struct PythonPayload
{
    const char* label;   // as printed
    const char* key;     // in the figures
    const char* option;  // python_bench.py sink --payload
};

/// The lent view first: the figure the targets read. Then bytes, the
/// default, which copies every payload.
inline constexpr PythonPayload python_payloads[] = {
    {"Python view", "python", "view"},
    {"Python bytes", "python_bytes", "bytes"},
};

}  // namespace moxel_bench
