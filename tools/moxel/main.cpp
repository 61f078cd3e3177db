#include "Command.h"
#include "CommandNames.h"
#include "ExitCode.h"
#include "ProfileCheck.h"

#include "moxel/Errors.h"

#include <csignal>

namespace {

using namespace moxel::tool;

// "moxel send": the commands that the parse had reached, whose --help tells more.
std::string parsed_command_line(const CLI::App& app)
{
    std::string line = "moxel";
    for (const CLI::App* level = &app; !level->get_subcommands().empty(); level = level->get_subcommands().front())
    {
        line += " " + level->get_subcommands().front()->get_name();
    }
    return line;
}

// CLI11's own report of a usage error takes two lines: one that names the
// command whose help to read.
int report_usage_error(const CLI::App& app, const CLI::ParseError& error)
{
    if (error.get_exit_code() == 0)
    {
        return app.exit(error);  // --help, --version
    }
    std::string fault = error.what();
    // A hidden option's name is empty in CLI11's "NAME: fault"; its check names it instead.
    if (fault.rfind(": ", 0) == 0)
    {
        fault.erase(0, 2);
    }
    write_stderr_line("moxel: " + fault + " (see " + parsed_command_line(app) + " --help)");
    return exit_usage;
}

int run(const Command* begin, const Command* end, StopSignal& stop)
{
    for (const Command* command = begin; command != end; ++command)
    {
        if (command->app->parsed())
        {
            return command->run(stop);
        }
    }
    return exit_usage;
}

}  // namespace

int main(int argc, char** argv)
{
    // A closed pipe on stdout shows as a failed write that the commands
    // report, not as a signal that ends the tool before it can.
    std::signal(SIGPIPE, SIG_IGN);
    // Before any other thread exists, so that every thread inherits the blocked signals.
    StopSignal stop;

    // Named, so that usage lines say "moxel" whatever path started it.
    CLI::App app{"moxel: watch and drive the message bus", "moxel"};
    app.set_version_flag("--version", MOXEL_VERSION);
    app.require_subcommand(1);
    app.footer(std::string("Run 'moxel COMMAND --help' for a command's options and an example.\n") + exit_codes_help);
    CommonOptions common;
    add_domain_option(&app, common);
    const Command commands[] = {add_echo_command(app, common),  add_send_command(app, common),
                                add_list_command(app, common),  add_stats_command(app, common),
                                add_info_command(app, common),  add_record_command(app, common),
                                add_play_command(app, common),  add_cat_command(app),
                                add_snapshot_command(app),      add_bridge_command(app, common),
                                add_security_command(app)};

    if (const std::string unknown = unknown_name_in(argc, argv, app); !unknown.empty())
    {
        write_stderr_line("moxel: " + unknown);
        return exit_usage;
    }
    try
    {
        app.parse(argc, argv);
    }
    catch (const CLI::ParseError& error)
    {
        return report_usage_error(app, error);
    }
    if (const std::string fault = named_profile_fault(); !fault.empty())
    {
        write_stderr_line("moxel: " + fault);
        return exit_usage;
    }

    try
    {
        return run(std::begin(commands), std::end(commands), stop);
    }
    catch (const moxel::CredentialError& error)
    {
        // Credentials at fault are bad input, as in `moxel security` (whose
        // KeystoreError is one).
        write_stderr_line(std::string("moxel: ") + error.what());
        return exit_usage;
    }
    catch (const moxel::PermissionDenied& error)
    {
        write_stderr_line(std::string("moxel: ") + error.what());
        return exit_usage;
    }
    catch (const std::invalid_argument& error)
    {
        write_stderr_line(std::string("moxel: ") + error.what());
        return exit_usage;
    }
    catch (const std::exception& error)
    {
        write_stderr_line(std::string("moxel: ") + error.what());
        return exit_incomplete;
    }
}
