#include "Command.h"
#include "ExitCode.h"
#include "GitWorkTree.h"

#include "moxel/detail/security/Keystore.h"

#include <memory>

namespace moxel_tool {
namespace {

namespace security = moxel::detail::security;

struct SecurityOptions
{
    std::string directory, name;
    security::Enrolment enrolment;
};

// Keystore input at fault is bad usage: one line naming it, exit code 2.
template <typename Step>
int keystore_step(const char* command, Step&& step)
{
    try
    {
        return step();
    }
    catch (const std::exception& error)
    {
        write_stderr_line(std::string("moxel security ") + command + ": " + error.what());
        return exit_usage;
    }
}

void warn_if_in_git(const char* command, const std::string& folder)
{
    if (const std::string warning = keystore_in_git_warning(folder); !warning.empty())
    {
        write_stderr_line(std::string("moxel security ") + command + ": warning: " + warning);
    }
}

int run_init(const SecurityOptions& options)
{
    return keystore_step("init", [&] {
        security::init_keystore(options.directory);
        warn_if_in_git("init", options.directory);
        write_stderr_line("moxel security init: keystore created in \"" + options.directory +
                          "\" (identity CA, permissions CA, signed governance)");
        return exit_ok;
    });
}

int run_enroll(const SecurityOptions& options)
{
    return keystore_step("enroll", [&] {
        const std::string member = security::enroll_member(options.directory, options.name, options.enrolment);
        warn_if_in_git("enroll", member);
        write_stderr_line("moxel security enroll: \"" + options.name + "\" enrolled in \"" + member +
                          "\"; start a client with FASTRTPS_DEFAULT_PROFILES_FILE=" + member + "/" +
                          security::files::profile + " or MOXEL_SECURITY_DIR=" + member);
        return exit_ok;
    });
}

int run_check(const SecurityOptions& options)
{
    return keystore_step("check", [&] {
        bool valid = true;
        for (const auto& verdict : security::check_member(options.directory, options.name))
        {
            valid = valid && verdict.fault.empty();
            const std::string line = verdict.file + ": " +
                                     (verdict.fault.empty() ? "valid: " + verdict.summary : "INVALID: " + verdict.fault);
            write_stdout_line(line);
        }
        return valid ? exit_ok : exit_usage;
    });
}

}  // namespace

Command add_security_command(CLI::App& parent)
{
    auto options = std::make_shared<SecurityOptions>();
    CLI::App* command = parent.add_subcommand("security", "make and check the keys, certificates and permissions of a secure bus");
    command->require_subcommand(1);

    CLI::App* init = command->add_subcommand("init", "create a keystore: identity CA, permissions CA, signed governance");
    init->add_option("dir", options->directory, "keystore folder (created if missing)")->required();
    add_help_footer(init, "moxel security init ~/moxel-keys");

    CLI::App* enroll = command->add_subcommand("enroll", "create member NAME: key, certificate, permissions, profile.xml");
    enroll->add_option("dir", options->directory, "keystore folder")->required();
    enroll->add_option("name", options->name, "member name (the certificate's CN and the participant's name)")->required();
    enroll->add_option("--publish", options->enrolment.publish, "topic the member may publish on (repeatable)");
    enroll->add_option("--subscribe", options->enrolment.subscribe, "topic the member may subscribe to (repeatable)");
    enroll->add_option("--domain", options->enrolment.domain, "DDS domain id the permissions grant")
        ->check(domain_check())
        ->capture_default_str();
    enroll->add_option("--days", options->enrolment.days, "days the certificate and permissions are valid")
        ->check(CLI::Validator(
            [](std::string& input) -> std::string {
                int days = 0;
                return CLI::detail::lexical_cast(input, days) && days > 0 ? "" : input + " is not a positive number of days";
            },
            "DAYS > 0"))
        ->capture_default_str();

    add_help_footer(enroll, "moxel security enroll ~/moxel-keys Vesk_Service --publish Command --subscribe Command");

    CLI::App* check = command->add_subcommand("check", "say for each file of member NAME whether it is valid");
    check->add_option("dir", options->directory, "keystore folder")->required();
    check->add_option("name", options->name, "member name")->required();
    add_help_footer(check, "moxel security check ~/moxel-keys Vesk_Service");

    return {command, [options, init, enroll, check](StopSignal&) {
                if (init->parsed())
                {
                    return run_init(*options);
                }
                if (enroll->parsed())
                {
                    return run_enroll(*options);
                }
                return check->parsed() ? run_check(*options) : static_cast<int>(exit_usage);
            }};
}

}  // namespace moxel_tool
