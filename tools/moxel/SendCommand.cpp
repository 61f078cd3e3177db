#include "BusListing.h"
#include "CloseNames.h"
#include "Command.h"
#include "ExitCode.h"
#include "FilterAcceptance.h"

#include "moxel/BusSurvey.h"
#include "moxel/Moxel.h"
#include "moxel/Text.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <iterator>
#include <optional>
#include <stdexcept>

namespace moxel::tool {
namespace {

using Clock = std::chrono::steady_clock;

// How often the wait for subscriptions looks for SIGINT.
constexpr auto look_interval = std::chrono::milliseconds(200);

// More subscriptions than a bus holds: a larger --expect is a slip.
constexpr uint64_t max_expected_subscriptions = 1000000;

struct SendOptions
{
    std::string topic, dest, source = "moxel", type, aux1, aux2;
    std::string data_hex, data_file;
    uint64_t count = 1;
    double interval_s = 0;
    uint64_t expect = 1;
    double settle_s = 1;
    double duration_s = 5;
    double wait_ack_s = 10;
};

// "5 s", "0.5 s".
std::string seconds_text(double seconds)
{
    std::ostringstream text;
    text << seconds << " s";
    return text.str();
}

// "3 subscriptions on 2 participants".
std::string reach_text(const Moxel::MatchedSubscribers& matched)
{
    return std::to_string(matched.subscriptions) + " subscription" + (matched.subscriptions == 1 ? "" : "s") + " on " +
           std::to_string(matched.participants) + " participant" + (matched.participants == 1 ? "" : "s");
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

// Waits for --expect subscriptions and for discovery to settle, up to
// --duration or SIGINT; whether it settled.
bool wait_for_settled_subscribers(Moxel& client, const SendOptions& options, StopSignal& stop)
{
    const Clock::time_point deadline = Clock::now() + seconds_to_ms(options.duration_s);
    for (;;)
    {
        // In slices, for SIGINT: discovery keeps the time of its last news, so
        // a slice goes on where the one before ended.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (client.wait_for_settled_subscribers(options.topic, options.expect, seconds_to_ms(options.settle_s),
                                                std::clamp(left, std::chrono::milliseconds(0), look_interval)))
        {
            return true;
        }
        if (stop.signalled() || Clock::now() >= deadline)
        {
            return false;
        }
    }
}

// Why nothing is sent when fewer than --expect subscriptions matched: with
// the topics that are close, when no member has the one given.
std::string too_few_sentence(Moxel& client, const SendOptions& options, const Moxel::MatchedSubscribers& matched)
{
    const std::string within = " within " + seconds_text(options.duration_s);
    if (matched.subscriptions > 0)
    {
        return "only " + std::to_string(matched.subscriptions) + " of the " + std::to_string(options.expect) +
               " expected subscriptions on \"" + options.topic + "\" matched" + within + " (on " +
               std::to_string(matched.participants) + " participant" + (matched.participants == 1 ? "" : "s") +
               "); nothing was sent";
    }
    const moxel::BusSnapshot snapshot = client.snapshot();
    std::string hint;
    if (snapshot.topics.count(options.topic) == 0)
    {
        const auto close = topics_close_to(snapshot, options.topic);
        hint = close.empty() ? std::string(" (no member has it)")
                             : " (no member has it; did you mean " + quoted_choices(close) + "?)";
    }
    return "no subscription on \"" + options.topic + "\" matched" + within + hint + "; nothing was sent";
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
    if (options.settle_s >= options.duration_s)
    {
        write_stderr_line("moxel send: --settle " + seconds_text(options.settle_s) +
                          " is not shorter than --duration " + seconds_text(options.duration_s) +
                          ": discovery could never be taken as settled");
        return exit_usage;
    }
    std::string type = options.type;
    if (type.empty())
    {
        type = options.topic == "Telemetry" ? "telemetry" : "command";
    }

    const auto client = open_client(common, "moxel-send");
    client->create_pub(options.topic);
    const bool settled = wait_for_settled_subscribers(*client, options, stop);
    const Moxel::MatchedSubscribers found = client->matched_subscribers(options.topic);
    if (stop.signalled())
    {
        write_stderr_line("moxel send: ended before sending, with " + reach_text(found) + " matched; nothing was sent");
        return exit_ok;
    }
    if (found.subscriptions < options.expect)
    {
        write_stderr_line("moxel send: " + too_few_sentence(*client, options, found));
        return exit_incomplete;
    }
    if (!settled)
    {
        write_stderr_line("moxel send: warning: discovery was still finding members when --duration " +
                          seconds_text(options.duration_s) + " ran out; sending to the " + reach_text(found) +
                          " found so far");
    }

    uint64_t sent = 0;
    try
    {
        for (; sent < options.count && !stop.signalled(); ++sent)
        {
            if (sent > 0 && options.interval_s > 0 &&
                stop.wait_until(Clock::now() + seconds_to_ms(options.interval_s)))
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
    const Moxel::MatchedSubscribers reached = client->matched_subscribers(options.topic);
    const base::Message message{options.topic, options.source, options.dest, type, options.aux1, options.aux2, *payload};
    const FilterAcceptance acceptance = judge_acceptance(client->snapshot(), message);
    // "All" only of a bus whose discovery settled: of a part, it would claim the whole.
    const std::string acknowledgment = !acknowledged ? ", not all acknowledged in time"
                                       : settled     ? ", all acknowledged"
                                                     : " (discovery had not settled), acknowledged by each";
    write_stderr_line("moxel send: " + std::to_string(sent) + " message(s) sent on \"" + options.topic + "\" to " +
                      reach_text(reached) + acknowledgment + acceptance_summary(acceptance));
    if (!acknowledged || (sent < options.count && !stop.signalled()))
    {
        return exit_incomplete;
    }
    if (sent > 0 && acceptance.none_accepts())
    {
        write_stderr_line("moxel send: warning: " + refusal_sentence(acceptance, message));
        return exit_unaccepted;
    }
    return exit_ok;
}

}  // namespace

Command add_send_command(CLI::App& parent, CommonOptions& common)
{
    auto options = std::make_shared<SendOptions>();
    CLI::App* command = parent.add_subcommand(
        "send", "send messages on a topic once subscriptions matched and discovery settled");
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
    command->add_option("--expect", options->expect, "subscriptions that must match, or nothing is sent (exit 1)")
        ->check(whole_number_check(1, max_expected_subscriptions))
        ->capture_default_str();
    command->add_option("--settle", options->settle_s,
                        "how long discovery must go without news of a subscription on the topic (or of a "
                        "participant whose endpoints are still to come) before sending (0: at the first --expect "
                        "matches)")
        ->check(seconds_check(true))
        ->capture_default_str();
    add_duration_option(command, options->duration_s,
                        "longest wait for --expect subscriptions and for discovery to settle (default 5)");
    // The name of earlier releases, from when the wait ended at the first match.
    add_older_seconds_name(command, "--wait-match", options->duration_s);
    command->add_option("--wait-ack", options->wait_ack_s, "seconds to wait for acknowledgments before exit")
        ->check(seconds_check(true))
        ->capture_default_str();
    add_common_options(command, common);
    add_help_footer(command, "moxel send Command --dest Vesk_Service --data 55AA0102 --count 3 --interval 0.5");
    return {command, [&common, options](StopSignal& stop) { return run_send(common, *options, stop); }};
}

}  // namespace moxel::tool
