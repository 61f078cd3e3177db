#include "Commands.h"

#include <CLI/CLI.hpp>

int main(int argc, char** argv)
{
    using namespace moxel_tool;
    // Before any other thread exists, so that every thread inherits the blocked signals.
    StopSignal stop;

    CLI::App app{"moxel: watch and drive the message bus"};
    app.require_subcommand(1);
    CommonOptions common;
    auto add_common = [&](CLI::App* command) {
        command->add_option("--domain", common.domain, "DDS domain id")->capture_default_str();
        command->add_option("--name", common.name, "participant name of this tool on the bus");
        command->add_flag("-v,--verbose", common.verbose, "print the bus client's log lines on stderr");
    };

    // CLI11's own number checks print their bounds as raw doubles; these say what is wrong.
    auto seconds_check = [](bool zero_allowed) {
        return CLI::Validator(
            [zero_allowed](std::string& input) -> std::string {
                double value = 0;
                const bool valid =
                    CLI::detail::lexical_cast(input, value) && (value > 0 || (zero_allowed && value == 0));
                if (valid)
                {
                    return "";
                }
                return input + (zero_allowed ? " is not a number of seconds >= 0" : " is not a positive number of seconds");
            },
            zero_allowed ? "SECONDS >= 0" : "SECONDS > 0");
    };
    const CLI::Validator positive_seconds = seconds_check(false);
    const CLI::Validator seconds = seconds_check(true);

    auto add_filter = [](CLI::App* command, std::string& filter, std::vector<std::string>& parameters) {
        command->add_option("--filter", filter, "content filter, e.g. \"dest = 'Vesk_Service'\"");
        command->add_option("--param", parameters, "filter parameter %0, %1, ... (a quoted literal)");
    };

    EchoOptions echo;
    CLI::App* echo_command = app.add_subcommand("echo", "print each message on a topic as it arrives");
    echo_command->add_option("topic", echo.topic, "topic name")->required();
    add_filter(echo_command, echo.filter, echo.parameters);
    echo_command->add_option("--count", echo.count, "end after this many messages (exit 1 if fewer came)");
    echo_command->add_option("--timeout", echo.timeout_s, "end after this many seconds")->check(positive_seconds);
    echo_command->add_option("--format", echo.format, "text or json")
        ->check(CLI::IsMember({"text", "json"}))
        ->capture_default_str();
    add_common(echo_command);

    SendOptions send;
    CLI::App* send_command = app.add_subcommand("send", "send messages on a topic once a subscription matched");
    send_command->add_option("topic", send.topic, "topic name")->required();
    send_command->add_option("--dest", send.dest, "addressed service")->required();
    send_command->add_option("--source", send.source, "sending service")->capture_default_str();
    send_command->add_option("--type", send.type, "kind (default: command, or telemetry on Telemetry)");
    auto* data_option = send_command->add_option("--data", send.data_hex, "payload as hex digits, e.g. 55AA");
    send_command->add_option("--data-file", send.data_file, "payload read from a file")->excludes(data_option);
    send_command->add_option("--aux1", send.aux1, "first auxiliary text");
    send_command->add_option("--aux2", send.aux2, "second auxiliary text");
    send_command->add_option("--count", send.count, "how many messages")->capture_default_str();
    send_command->add_option("--interval", send.interval_s, "seconds between messages")
        ->check(seconds)
        ->capture_default_str();
    send_command->add_option("--wait-match", send.wait_match_s, "seconds to wait for a subscription")
        ->check(seconds)
        ->capture_default_str();
    send_command->add_option("--wait-ack", send.wait_ack_s, "seconds to wait for acknowledgments before exit")
        ->check(seconds)
        ->capture_default_str();
    add_common(send_command);

    ListOptions list;
    CLI::App* list_command =
        app.add_subcommand("list", "list the participants on the domain and the writers and readers of each topic");
    list_command->add_option("--seconds", list.seconds, "how long to listen to discovery first")
        ->check(positive_seconds)
        ->capture_default_str();
    add_common(list_command);

    StatsOptions stats;
    CLI::App* stats_command =
        app.add_subcommand("stats", "print messages/s and payload bytes/s on a topic every second, totals at the end");
    stats_command->add_option("topic", stats.topic, "topic name")->required();
    add_filter(stats_command, stats.filter, stats.parameters);
    stats_command->add_option("--seconds", stats.seconds, "end after this many seconds (default: at SIGINT)")
        ->check(positive_seconds);
    add_common(stats_command);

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
        if (echo_command->parsed())
        {
            return run_echo(common, echo, stop);
        }
        if (send_command->parsed())
        {
            return run_send(common, send, stop);
        }
        if (list_command->parsed())
        {
            return run_list(common, list, stop);
        }
        return run_stats(common, stats, stop);
    }
    catch (const std::exception& error)
    {
        write_stderr_line(std::string("moxel: ") + error.what());
        return exit_incomplete;
    }
}
