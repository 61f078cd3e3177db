#include "Callgrind.h"

#include <cstring>
#include <fstream>

#include <unistd.h>

namespace moxel_bench {

namespace {

const char* const valgrind = "/usr/bin/valgrind";

}  // namespace

bool callgrind_available()
{
    return access(valgrind, X_OK) == 0;
}

std::vector<std::string> callgrind_launcher(const std::string& out_file)
{
    return {valgrind, "--tool=callgrind", "--callgrind-out-file=" + out_file, "--dump-instr=no",
            "--compress-strings=no", "-q"};
}

std::optional<double> callgrind_instructions(const std::string& out_file)
{
    std::ifstream in(out_file);
    std::string line;
    std::optional<double> total;
    while (std::getline(in, line))
    {
        for (const char* key : {"summary: ", "totals: "})
        {
            if (line.rfind(key, 0) == 0)
            {
                total = std::stod(line.substr(std::strlen(key)));
            }
        }
    }
    return total;
}

std::optional<double> per_message(std::optional<double> few, std::optional<double> many, uint64_t short_flow,
                                  uint64_t long_flow)
{
    if (!few || !many || long_flow <= short_flow)
    {
        return std::nullopt;
    }
    return (*many - *few) / double(long_flow - short_flow);
}

}  // namespace moxel_bench
