#include "PythonScript.h"


#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace moxel_bench {

const char* const python_program = MOXEL_BENCH_PYTHON;
const char* const python_module_dir = MOXEL_BENCH_PYTHON_DIR;

namespace {

const char* const script_path = MOXEL_BENCH_PYTHON_SCRIPT;

std::vector<std::string> command_line(const std::vector<std::string>& launcher, const std::string& mode,
                                      uint32_t domain, const std::vector<std::string>& options)
{
    std::vector<std::string> argv(launcher);
    for (const std::string& word : {std::string(python_program), std::string(script_path), mode,
                                    std::string("--domain"), std::to_string(domain)})
    {
        argv.push_back(word);
    }
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
}

}  // namespace

bool python_module_built()
{
    const std::filesystem::path package = std::filesystem::path(python_module_dir) / "moxel";
    std::error_code error;
    if (!std::filesystem::exists(package / "__init__.py", error))
    {
        return false;
    }
    for (const auto& entry : std::filesystem::directory_iterator(package, error))
    {
        const std::string name = entry.path().filename().string();
        if (name.rfind("_moxel", 0) == 0 && entry.path().extension() == ".so")
        {
            return true;
        }
    }
    return false;
}

std::optional<double> json_number(const std::string& json, const std::string& key)
{
    const std::string opening = "\"" + key + "\": ";
    const std::size_t at = json.find(opening);
    if (at == std::string::npos)
    {
        return std::nullopt;
    }
    const char* from = json.c_str() + at + opening.size();
    char* end = nullptr;
    const double value = std::strtod(from, &end);
    return end == from ? std::nullopt : std::optional<double>(value);
}

std::vector<double> json_numbers(const std::string& json, const std::string& key)
{
    const std::string opening = "\"" + key + "\": [";
    const std::size_t from = json.find(opening);
    const std::size_t to = from == std::string::npos ? from : json.find(']', from);
    if (to == std::string::npos)
    {
        return {};
    }
    std::string list = json.substr(from + opening.size(), to - from - opening.size());
    std::replace(list.begin(), list.end(), ',', ' ');
    std::istringstream in(list);
    std::vector<double> numbers;
    double number = 0;
    while (in >> number)
    {
        numbers.push_back(number);
    }
    return numbers;
}

PythonScript::PythonScript(const std::string& mode, uint32_t domain, const std::vector<std::string>& options,
                           const std::vector<std::string>& launcher)
    : mode_(mode), child_(command_line(launcher, mode, domain, options), false,
                          // Nothing of the run is left in the build's or the source's folders.
                          {std::string("PYTHONPATH=") + python_module_dir, "PYTHONDONTWRITEBYTECODE=1"})
{
}

void PythonScript::wait_ready(std::chrono::seconds within)
{
    if (!child_.wait_for_line_containing("ready", within))
    {
        throw std::runtime_error("python_bench.py " + mode_ + " did not get ready within " +
                                 std::to_string(within.count()) + " s");
    }
}

std::string PythonScript::figures(std::chrono::seconds within)
{
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (const auto line = child_.read_line(
               std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())))
    {
        if (!line->empty() && line->front() == '{')
        {
            return *line;
        }
    }
    throw std::runtime_error("python_bench.py " + mode_ + " gave no figures");
}

void PythonScript::finish(std::chrono::seconds within)
{
    while (child_.read_line(within))
    {
    }
    const auto code = child_.wait_exit(within);
    if (code != 0)
    {
        throw std::runtime_error("python_bench.py " + mode_ + " ended with " +
                                 (code ? "exit code " + std::to_string(*code)
                                       : "no exit in " + std::to_string(within.count()) + " s"));
    }
}

}  // namespace moxel_bench
