#include "Commands.h"
#include "MessageFormat.h"

#include "Moxel.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace moxel_tool {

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
                std::fwrite(line.data(), 1, line.size(), stdout);
                std::fputc('\n', stdout);
                std::fflush(stdout);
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

    const auto deadline = options.timeout_s > 0
                              ? std::chrono::steady_clock::now() +
                                    std::chrono::milliseconds(std::llround(options.timeout_s * 1000))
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

}  // namespace moxel_tool
