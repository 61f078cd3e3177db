#include "BusListing.h"
#include "CloseNames.h"
#include "Command.h"
#include "ExitCode.h"
#include "MessageFormat.h"

#include "BusTopics.h"

#include "moxel/BusSurvey.h"
#include "moxel/Moxel.h"

#include <mutex>
#include <set>
#include <stdexcept>

namespace moxel::tool {
namespace {

using Clock = std::chrono::steady_clock;

struct EchoOptions
{
    std::string topic;
    bool all = false;
    std::string filter;
    std::vector<std::string> parameters;
    uint64_t count = 0;  // 0: no limit
    bool once = false;
    double duration_s = 0;  // 0: no limit
    std::string format = "text";
};

// How long discovery runs before an unknown topic is worth a word.
constexpr auto discovery_time = std::chrono::seconds(2);
// How often the command looks for a closed stdout and, with --all, new topics.
constexpr auto look_interval = std::chrono::milliseconds(200);

// Prints what the subscriptions deliver, up to the count, from any of their threads.
class Printer
{
public:
    Printer(const EchoOptions& options, StopSignal& stop)
        : json_(options.format == "json"), count_(options.once ? 1 : options.count), stop_(stop)
    {
    }

    Moxel::MessageFunction callback_for(const std::string& topic)
    {
        return [this, topic](std::string source, std::string dest, std::string type, std::string aux1,
                             std::string aux2, std::vector<uint8_t>& data) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (done_locked())
                {
                    return;
                }
                Message message{topic, std::move(source), std::move(dest), std::move(type), std::move(aux1),
                                std::move(aux2), std::move(data)};
                failed_ = !write_stdout_line(json_ ? format_json(message) : format_text(message));
                printed_ += failed_ ? 0 : 1;
            }
            // Outside the lock: the waiter wakes to ask done(), which takes it.
            stop_.notify();
        };
    }

    bool done() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return done_locked();
    }

    uint64_t printed() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return printed_;
    }

    uint64_t count() const { return count_; }

private:
    bool done_locked() const { return failed_ || (count_ > 0 && printed_ >= count_); }

    const bool json_;
    const uint64_t count_;
    StopSignal& stop_;
    mutable std::mutex mutex_;
    uint64_t printed_ = 0;
    bool failed_ = false;
};

// One line when nobody else is on `topic` after discovery: a misspelt topic
// name waits for ever otherwise.
void hint_at_unknown_topic(const moxel::BusSnapshot& snapshot, const std::string& topic)
{
    if (snapshot.topics.count(topic) != 0)
    {
        return;
    }
    const auto close = topics_close_to(snapshot, topic);
    write_stderr_line("moxel echo: no member has topic \"" + topic + "\" yet" +
                      (close.empty() ? std::string("; waiting for one")
                                     : "; did you mean " + quoted_choices(close) + "? (waiting on \"" + topic + "\")"));
}

int run_echo(const CommonOptions& common, const EchoOptions& options, StopSignal& stop)
{
    if (options.topic.empty() == !options.all)
    {
        write_stderr_line("moxel echo: give one topic, or --all for every topic");
        return exit_usage;
    }
    Printer printer(options, stop);
    const auto client = open_client(common, "moxel-echo");
    std::set<std::string> subscribed;
    auto subscribe = [&](const std::string& topic) {
        client->create_sub(topic, printer.callback_for(topic), options.filter, options.parameters);
        subscribed.insert(topic);
    };
    try
    {
        if (!options.all)
        {
            subscribe(options.topic);
        }
    }
    catch (const std::invalid_argument& error)
    {
        write_stderr_line(std::string("moxel echo: ") + error.what());
        return exit_usage;
    }

    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline =
        options.duration_s > 0 ? start + seconds_to_ms(options.duration_s) : Clock::time_point::max();
    bool hinted = options.all;
    std::string stdout_fault;
    while (stdout_fault.empty())
    {
        const Clock::time_point tick = std::min(Clock::now() + look_interval, deadline);
        if (stop.wait_until(tick, [&] { return printer.done(); }) || tick == deadline)
        {
            break;
        }
        stdout_fault = stdout_failure();
        if (options.all)
        {
            for (const auto& topic : base::new_wire_topics(client->snapshot(), subscribed))
            {
                subscribe(topic);
            }
        }
        if (!hinted && Clock::now() - start >= discovery_time && printer.printed() == 0)
        {
            hint_at_unknown_topic(client->snapshot(), options.topic);
            hinted = true;
        }
    }
    stdout_fault = stdout_fault.empty() ? stdout_failure() : stdout_fault;

    const uint64_t total = printer.printed();
    const std::string where = options.all ? std::to_string(subscribed.size()) + " topic(s)" : "\"" + options.topic + "\"";
    write_stderr_line("moxel echo: " + std::to_string(total) + " message(s) on " + where +
                      (stdout_fault.empty() ? "" : "; ended: " + stdout_fault));
    if (!stdout_fault.empty())
    {
        return exit_incomplete;
    }
    if (printer.count() > 0 && total < printer.count() && !stop.signalled())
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
    command->add_option("topic", options->topic, "topic name");
    command->add_flag("--all", options->all, "every topic of the bus, also those that appear later");
    add_filter_options(command, options->filter, options->parameters);
    auto* count = command->add_option("--count", options->count, "end after this many messages (exit 1 if fewer came)")
                      ->check(whole_number_check(1, max_message_count));
    command->add_flag("--once", options->once, "end after the first message (--count 1)")->excludes(count);
    add_duration_option(command, options->duration_s, "end after this many seconds");
    add_format_option(command, options->format);
    add_common_options(command, common);
    add_help_footer(command, "moxel echo Command --filter \"dest = 'Vesk_Service'\" --count 10 --format json");
    return {command, [&common, options](StopSignal& stop) { return run_echo(common, *options, stop); }};
}

}  // namespace moxel::tool
