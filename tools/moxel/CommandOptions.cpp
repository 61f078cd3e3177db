#include "Command.h"

#include <cmath>

namespace moxel_tool {

void add_common_options(CLI::App* command, CommonOptions& common)
{
    command->add_option("--domain", common.domain, "DDS domain id")->capture_default_str();
    command->add_option("--name", common.name, "participant name of this tool on the bus");
    command->add_flag("-v,--verbose", common.verbose, "print the bus client's log lines on stderr");
}

void add_filter_options(CLI::App* command, std::string& filter, std::vector<std::string>& parameters)
{
    command->add_option("--filter", filter, "content filter, e.g. \"dest = 'Vesk_Service'\"");
    command->add_option("--param", parameters, "filter parameter %0, %1, ... (a quoted literal)");
}

CLI::Validator seconds_check(bool zero_allowed)
{
    return CLI::Validator(
        [zero_allowed](std::string& input) -> std::string {
            double value = 0;
            const bool valid = CLI::detail::lexical_cast(input, value) && (value > 0 || (zero_allowed && value == 0));
            if (valid)
            {
                return "";
            }
            return input + (zero_allowed ? " is not a number of seconds >= 0" : " is not a positive number of seconds");
        },
        zero_allowed ? "SECONDS >= 0" : "SECONDS > 0");
}

std::chrono::milliseconds seconds_to_ms(double seconds)
{
    return std::chrono::milliseconds(std::llround(seconds * 1000));
}

}  // namespace moxel_tool
