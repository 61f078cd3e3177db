#include "Command.h"
#include "ExitCode.h"
#include "MessageFormat.h"

#include "moxel/Moxel.h"

#include <atomic>
#include <stdexcept>

namespace moxel_tool {
namespace {

struct EchoOptions
{
    std::string topic;
    std::string filter;
    std::vector<std::string> parameters;
    uint64_t count = 0;    // 0: no limit
    double timeout_s = 0;  // 0: no limit
    std::string format = "text";
};

int run_echo(const CommonOptions& common, const EchoOptions& options, StopSignal& stop)
{
    const bool json = options.format == "json";
    std::atomic<uint64_t> received{0};

    const auto client = open_client(common, "moxel-echo");
    try
    {
        client->create_sub(
            options.topic,
            [&](std::string source, std::string dest, std::string type, std::string aux1, std::string aux2,
                std::vector<uint8_t>& data) {
                if (options.count > 0 && received.load() >= options.count)
                {
                    return;
                }
                Message message{options.topic,   std::move(source), std::move(dest), std::move(type),
                                std::move(aux1), std::move(aux2),   std::move(data)};
                const std::string line = json ? format_json(message) : format_text(message);
                write_stdout_line(line);
                ++received;
                stop.notify();
            },
            options.filter, options.parameters);
    }
    catch (const std::invalid_argument& error)
    {
        write_stderr_line(std::string("moxel echo: ") + error.what());
        return exit_usage;
    }

    const auto deadline = options.timeout_s > 0 ? std::chrono::steady_clock::now() + seconds_to_ms(options.timeout_s)
                                                : std::chrono::steady_clock::time_point::max();
    stop.wait_until(deadline, [&] { return options.count > 0 && received.load() >= options.count; });

    const uint64_t total = received.load();
    write_stderr_line("moxel echo: " + std::to_string(total) + " message(s) on \"" + options.topic + "\"");
    if (options.count > 0 && total < options.count && !stop.signalled())
    {
        return exit_incomplete;
    }
    return exit_ok;
}

}  // namespace

Command add_echo_command(CLI::App& parent, CommonOptions& common)
{
    auto options = std::make_shared<EchoOptions>();
    CLI::App* command = parent.add_subcommand("echo", "print each message on a topic as it arrives");
    command->add_option("topic", options->topic, "topic name")->required();
    add_filter_options(command, options->filter, options->parameters);
    command->add_option("--count", options->count, "end after this many messages (exit 1 if fewer came)");
    command->add_option("--timeout", options->timeout_s, "end after this many seconds")->check(seconds_check(false));
    command->add_option("--format", options->format, "text or json")
        ->check(CLI::IsMember({"text", "json"}))
        ->capture_default_str();
    add_common_options(command, common);
    return {command, [&common, options](StopSignal& stop) { return run_echo(common, *options, stop); }};
}

}  // namespace moxel_tool
