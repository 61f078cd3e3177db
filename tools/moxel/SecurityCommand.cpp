#include "Command.h"
#include "ExitCode.h"
#include "GitWorkTree.h"

#include "Keystore.h"

#include <memory>

namespace moxel::tool {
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
        if (!valid)
        {
            return exit_usage;
        }
        // A month's notice: time to renew before members stop authenticating.
        constexpr std::time_t notice = 30 * 24 * 3600;
        const auto warnings = security::expiring_soon(options.directory, options.name, notice);
        for (const auto& warning : warnings)
        {
            write_stdout_line(warning.file + ": warning: " + warning.fault);
        }
        return warnings.empty() ? exit_ok : exit_expiring;
    });
}

int run_revoke(const SecurityOptions& options)
{
    return keystore_step("revoke", [&] {
        const std::string list = security::revoke_member(options.directory, options.name);
        write_stderr_line("moxel security revoke: \"" + options.name + "\" revoked in \"" + list +
                          "\", copied into every member folder; a running member whose folder it reaches takes it "
                          "within a second with a new participant, one started later at its start, and either "
                          "refuses the revoked member from then on");
        return exit_ok;
    });
}

int run_renew(const SecurityOptions& options)
{
    return keystore_step("renew", [&] {
        security::renew_member(options.directory, options.name, options.enrolment.days);
        write_stderr_line("moxel security renew: \"" + options.name + "\" has a new key and certificate for " +
                          std::to_string(options.enrolment.days) +
                          " days and its permissions signed again; the old certificate is valid until it expires "
                          "or the name is revoked");
        return exit_ok;
    });
}

CLI::Validator days_check()
{
    return CLI::Validator(
        [](std::string& input) -> std::string {
            int days = 0;
            return CLI::detail::lexical_cast(input, days) && days > 0 ? "" : input + " is not a positive number of days";
        },
        "DAYS > 0");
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
        ->check(days_check())
        ->capture_default_str();

    add_help_footer(enroll, "moxel security enroll ~/moxel-keys Vesk_Service --publish Command --subscribe Command");

    CLI::App* check = command->add_subcommand("check", "say for each file of member NAME whether it is valid");
    check->add_option("dir", options->directory, "keystore folder")->required();
    check->add_option("name", options->name, "member name")->required();
    add_help_footer(check, "moxel security check ~/moxel-keys Vesk_Service");

    CLI::App* revoke = command->add_subcommand("revoke", "revoke member NAME: the identity CA lists its certificates as revoked");
    revoke->add_option("dir", options->directory, "keystore folder (the authority's, with identity_ca.key.pem)")->required();
    revoke->add_option("name", options->name, "member name")->required();
    add_help_footer(revoke, "moxel security revoke ~/moxel-keys Vesk_Service");

    CLI::App* renew = command->add_subcommand("renew", "give member NAME a new key and certificate, the same grants");
    renew->add_option("dir", options->directory, "keystore folder")->required();
    renew->add_option("name", options->name, "member name")->required();
    renew->add_option("--days", options->enrolment.days, "days the new certificate and permissions are valid")
        ->check(days_check())
        ->capture_default_str();
    add_help_footer(renew, "moxel security renew ~/moxel-keys Vesk_Service --days 365");

    return {command, [options, init, enroll, check, revoke, renew](StopSignal&) {
                if (init->parsed())
                {
                    return run_init(*options);
                }
                if (enroll->parsed())
                {
                    return run_enroll(*options);
                }
                if (revoke->parsed())
                {
                    return run_revoke(*options);
                }
                if (renew->parsed())
                {
                    return run_renew(*options);
                }
                return check->parsed() ? run_check(*options) : static_cast<int>(exit_usage);
            }};
}

}  // namespace moxel::tool
