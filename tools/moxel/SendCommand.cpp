#include "Command.h"
#include "ExitCode.h"
#include "FilterAcceptance.h"

#include "moxel/BusSurvey.h"
#include "moxel/Moxel.h"
#include "moxel/Text.h"

#include <fstream>
#include <sstream>
#include <iterator>
#include <optional>
#include <stdexcept>

namespace moxel_tool {
namespace {

// Long enough for discovery to report the members already on a host's bus.
constexpr auto discovery_settle_time = std::chrono::seconds(1);

struct SendOptions
{
    std::string topic, dest, source = "moxel", type, aux1, aux2;
    std::string data_hex, data_file;
    uint64_t count = 1;
    double interval_s = 0;
    double wait_match_s = 5;
    double wait_ack_s = 10;
};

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
    auto bytes = moxel::text::from_hex(options.data_hex);
    if (!bytes)
    {
        write_stderr_line("moxel send: --data \"" + options.data_hex +
                          "\" is not hex: it needs an even number of digits 0-9, A-F");
    }
    return bytes;
}

// "; taken by the filters of 1 of 2 matched subscriptions", as their members announced them.
std::string acceptance_summary(const FilterAcceptance& acceptance)
{
    if (acceptance.subscriptions == 0)
    {
        return "";
    }
    std::string text = "; taken by the filters of " + std::to_string(acceptance.accepting) + " of " +
                       std::to_string(acceptance.subscriptions) + " matched subscription" +
                       (acceptance.subscriptions == 1 ? "" : "s");
    if (acceptance.undecided > 0)
    {
        text += " (" + std::to_string(acceptance.undecided) + " undecided: a filter beyond what moxel evaluates)";
    }
    return text;
}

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
    const OutgoingMessage message{options.source, options.dest, type, options.aux1, options.aux2, *payload};
    FilterAcceptance acceptance = judge_acceptance(client->snapshot(), options.topic, message);
    if (acceptance.none_accepts() && !stop.signalled())
    {
        // The send began at the first match; a subscription that takes the
        // message may be one that discovery has not reported yet.
        stop.wait_until(std::chrono::steady_clock::now() + discovery_settle_time);
        acceptance = judge_acceptance(client->snapshot(), options.topic, message);
    }
    write_stderr_line("moxel send: " + std::to_string(sent) + " message(s) sent on \"" + options.topic + "\"" +
                      (acknowledged ? ", all acknowledged" : ", not all acknowledged in time") +
                      acceptance_summary(acceptance));
    if (!acknowledged || (sent < options.count && !stop.signalled()))
    {
        return exit_incomplete;
    }
    if (sent > 0 && acceptance.none_accepts())
    {
        write_stderr_line("moxel send: warning: " + refusal_sentence(acceptance, options.topic, message));
        return exit_unaccepted;
    }
    return exit_ok;
}

}  // namespace

Command add_send_command(CLI::App& parent, CommonOptions& common)
{
    auto options = std::make_shared<SendOptions>();
    CLI::App* command = parent.add_subcommand("send", "send messages on a topic once a subscription matched");
    command->add_option("topic", options->topic, "topic name")
        ->required()
        ->check(CLI::Validator(
            [](std::string& topic) { return topic.empty() ? std::string("the topic name is empty") : std::string(); },
            "TOPIC"));
    command->add_option("--dest", options->dest, "addressed service")->required();
    command->add_option("--source", options->source, "sending service")->capture_default_str();
    command->add_option("--type", options->type, "kind (default: command, or telemetry on Telemetry)");
    auto* data_option = command->add_option("--data", options->data_hex, "payload as hex digits, e.g. 55AA");
    command->add_option("--data-file", options->data_file, "payload read from a file")->excludes(data_option);
    command->add_option("--aux1", options->aux1, "first auxiliary text");
    command->add_option("--aux2", options->aux2, "second auxiliary text");
    command->add_option("--count", options->count, "how many messages")
        ->check(whole_number_check(1, max_message_count))
        ->capture_default_str();
    command->add_option("--interval", options->interval_s, "seconds between messages")
        ->check(seconds_check(true))
        ->capture_default_str();
    command->add_option("--wait-match", options->wait_match_s, "seconds to wait for a subscription")
        ->check(seconds_check(true))
        ->capture_default_str();
    command->add_option("--wait-ack", options->wait_ack_s, "seconds to wait for acknowledgments before exit")
        ->check(seconds_check(true))
        ->capture_default_str();
    add_common_options(command, common);
    add_help_footer(command, "moxel send Command --dest Vesk_Service --data 55AA0102 --count 3 --interval 0.5");
    return {command, [&common, options](StopSignal& stop) { return run_send(common, *options, stop); }};
}

}  // namespace moxel_tool
