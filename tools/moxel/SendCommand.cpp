#include "Commands.h"
#include "MessageFormat.h"

#include "Moxel.h"

#include <cmath>
#include <fstream>
#include <sstream>
#include <iterator>
#include <optional>
#include <stdexcept>

namespace moxel_tool {
namespace {

std::chrono::milliseconds seconds_to_ms(double seconds)
{
    return std::chrono::milliseconds(std::llround(seconds * 1000));
}

// The payload from --data or --data-file; nullopt after one line on stderr.
std::optional<std::vector<uint8_t>> read_payload(const SendOptions& options)
{
    if (!options.data_file.empty())
    {
        std::ifstream file(options.data_file, std::ios::binary);
        if (!file)
        {
            write_stderr_line("moxel send: cannot read the data file \"" + options.data_file + "\"");
            return std::nullopt;
        }
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    auto bytes = from_hex(options.data_hex);
    if (!bytes)
    {
        write_stderr_line("moxel send: --data \"" + options.data_hex +
                          "\" is not hex: it needs an even number of digits 0-9, A-F");
    }
    return bytes;
}

}  // namespace

int run_send(const CommonOptions& common, const SendOptions& options, StopSignal& stop)
{
    auto payload = read_payload(options);
    if (!payload)
    {
        return exit_usage;
    }
    if (payload->size() > Moxel::max_payload_size)
    {
        write_stderr_line("moxel send: the payload of " + std::to_string(payload->size()) +
                          " bytes exceeds the limit of " + std::to_string(Moxel::max_payload_size) + " bytes");
        return exit_usage;
    }
    std::string type = options.type;
    if (type.empty())
    {
        type = options.topic == "Telemetry" ? "telemetry" : "command";
    }

    const auto client = open_client(common, "moxel-send");
    client->create_pub(options.topic);
    if (!client->wait_for_subscribers(options.topic, 1, seconds_to_ms(options.wait_match_s)))
    {
        std::ostringstream line;
        line << "moxel send: no subscription on \"" << options.topic << "\" matched within " << options.wait_match_s
             << " s; nothing was sent";
        write_stderr_line(line.str());
        return exit_incomplete;
    }

    uint64_t sent = 0;
    try
    {
        for (; sent < options.count && !stop.signalled(); ++sent)
        {
            if (sent > 0 && options.interval_s > 0 &&
                stop.wait_until(std::chrono::steady_clock::now() + seconds_to_ms(options.interval_s)))
            {
                break;
            }
            client->publish(options.topic, options.source, options.dest, type, payload->data(), payload->size(),
                           options.aux1, options.aux2);
        }
    }
    catch (const std::exception& error)
    {
        write_stderr_line(std::string("moxel send: ") + error.what());
    }

    // Exiting before the subscribers acknowledged would lose what is in flight.
    const bool acknowledged = client->wait_for_acknowledgments(options.topic, seconds_to_ms(options.wait_ack_s));
    write_stderr_line("moxel send: " + std::to_string(sent) + " message(s) sent on \"" + options.topic + "\"" +
                      (acknowledged ? ", all acknowledged" : ", not all acknowledged in time"));
    return acknowledged && (sent == options.count || stop.signalled()) ? exit_ok : exit_incomplete;
}

}  // namespace moxel_tool
