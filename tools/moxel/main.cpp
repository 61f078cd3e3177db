#include "Command.h"
#include "ExitCode.h"

#include "moxel/Errors.h"
#include "moxel/detail/security/Keystore.h"

int main(int argc, char** argv)
{
    using namespace moxel_tool;
    // Before any other thread exists, so that every thread inherits the blocked signals.
    StopSignal stop;

    CLI::App app{"moxel: watch and drive the message bus"};
    app.require_subcommand(1);
    CommonOptions common;
    const Command commands[] = {add_echo_command(app, common), add_send_command(app, common),
                                add_list_command(app, common), add_stats_command(app, common),
                                add_security_command(app)};
    try
    {
        app.parse(argc, argv);
    }
    catch (const CLI::ParseError& error)
    {
        const int code = app.exit(error);
        return code == 0 ? exit_ok : exit_usage;
    }

    try
    {
        for (const Command& command : commands)
        {
            if (command.app->parsed())
            {
                return command.run(stop);
            }
        }
        return exit_usage;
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
    catch (const std::exception& error)
    {
        write_stderr_line(std::string("moxel: ") + error.what());
        return exit_incomplete;
    }
}
