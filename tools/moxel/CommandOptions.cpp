#include "Command.h"

#include "moxel/Moxel.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace moxel::tool {
namespace {

// Digits alone, with no sign: CLI11 would read "-1" as the largest count.
bool is_whole_number(const std::string& text)
{
    return !text.empty() && text.size() <= 19 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

CLI::Validator whole_number_check(uint64_t min, uint64_t max)
{
    return CLI::Validator(
        [min, max](std::string& input) -> std::string {
            if (is_whole_number(input))
            {
                const uint64_t value = std::stoull(input);
                if (value >= min && value <= max)
                {
                    return "";
                }
            }
            return input + " is not a whole number from " + std::to_string(min) + " to " +
                   std::to_string(max);
        },
        "UINT " + std::to_string(min) + " to " + std::to_string(max));
}

CLI::Validator domain_check()
{
    return CLI::Validator(
        [](std::string& input) -> std::string {
            if (is_whole_number(input) && std::stoull(input) <= Moxel::max_domain_id)
            {
                return "";
            }
            const std::string range = "0 to " + std::to_string(Moxel::max_domain_id);
            const std::string fault = is_whole_number(input)
                                          ? " is beyond the DDS domains a participant can join (" + range + ")"
                                          : " is not a domain id (a whole number from " + range + ")";
            const char* from_environment = std::getenv("MOXEL_DOMAIN");
            return input + fault +
                   (from_environment != nullptr && input == from_environment ? ", from MOXEL_DOMAIN" : "");
        },
        "DOMAIN 0 to " + std::to_string(Moxel::max_domain_id));
}

void add_domain_option(CLI::App* app, CommonOptions& common)
{
    app->add_option("--domain", common.domain, "DDS domain id (also from MOXEL_DOMAIN)")
        ->envname("MOXEL_DOMAIN")
        ->check(domain_check())
        ->capture_default_str();
}

void add_common_options(CLI::App* command, CommonOptions& common)
{
    add_domain_option(command, common);
    command->add_option("--name", common.name, "participant name of this tool on the bus");
    command->add_flag("-v,--verbose", common.verbose, "print the bus client's log lines on stderr");
}

void add_filter_options(CLI::App* command, std::string& filter, std::vector<std::string>& parameters)
{
    command->add_option("--filter", filter, "content filter, e.g. \"dest = 'Vesk_Service'\"");
    command->add_option("--param", parameters, "filter parameter %0, %1, ... (a quoted literal)");
}

void add_duration_option(CLI::App* command, double& seconds, const std::string& help)
{
    command->add_option("--duration", seconds, help)->check(seconds_check(false));
    // The names of earlier releases, kept for scripts that use them.
    add_older_seconds_name(command, "--timeout", seconds);
    add_older_seconds_name(command, "--seconds", seconds);
}

void add_older_seconds_name(CLI::App* command, const std::string& name, double& seconds)
{
    // CLI11 names an option in its errors by its help group, which a hidden
    // option has not: the check names it itself.
    const CLI::Validator check = seconds_check(false);
    command
        ->add_option(name, seconds)
        ->check(CLI::Validator(
            [check, name](std::string& input) {
                const std::string fault = check(input);
                return fault.empty() ? fault : name + ": " + fault;
            },
            check.get_description()))
        ->group("");
}

void add_format_option(CLI::App* command, std::string& format)
{
    command->add_option("--format", format, "text or json")->check(CLI::IsMember({"text", "json"}))->capture_default_str();
}

void add_json_flag(CLI::App* command, std::string& format)
{
    command->add_flag_callback("--json", [&format] { format = "json"; }, "the same as --format json");
}

void add_help_footer(CLI::App* command, const std::string& example)
{
    command->footer("Example:\n  " + example + "\n" + exit_codes_help);
}

CLI::Validator seconds_check(bool zero_allowed)
{
    return CLI::Validator(
        [zero_allowed](std::string& input) -> std::string {
            double value = 0;
            const bool valid = CLI::detail::lexical_cast(input, value) && std::isfinite(value) &&
                               value < 1e9 && (value > 0 || (zero_allowed && value == 0));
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

}  // namespace moxel::tool
