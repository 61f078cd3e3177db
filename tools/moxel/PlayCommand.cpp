#include "Command.h"
#include "ExitCode.h"
#include "RecordedFile.h"

#include "moxel/Moxel.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <thread>

namespace moxel::tool {
namespace {

using Clock = std::chrono::steady_clock;

struct PlayOptions
{
    std::string file;
    double rate = 1;
    bool loop = false;
    std::vector<std::string> topics;
    double start_s = 0;
    double duration_s = 0;  // 0: to the end
    uint64_t wait_subscribers = 0;
};

// The last stretch before a message is due is spun, not slept: a sleep
// wakes up to a scheduler tick late.
constexpr auto spin_before_due = std::chrono::microseconds(500);
constexpr auto acknowledgment_wait = std::chrono::seconds(10);

struct Stopped
{
};

// When each message was out against when it was due, in microseconds: every
// message but a pass's first, whose sending sets the pass's clock.
class TimingErrors
{
public:
    void add(Clock::duration late) { errors_.push_back(std::chrono::duration<double, std::micro>(late).count()); }

    std::string text()
    {
        if (errors_.empty())
        {
            return "timing error not measured (it takes two messages)";
        }
        std::sort(errors_.begin(), errors_.end());
        auto at = [this](double share) {
            return errors_[std::min(errors_.size() - 1, static_cast<std::size_t>(share * errors_.size()))];
        };
        char text[128];
        std::snprintf(text, sizeof text, "timing error p50 %.3f ms, p99 %.3f ms, max %.3f ms", at(0.5) / 1000,
                      at(0.99) / 1000, errors_.back() / 1000);
        return text;
    }

private:
    std::vector<double> errors_;
};

class Player
{
public:
    Player(const PlayOptions& options, Moxel& client, StopSignal& stop)
        : options_(options), client_(client), stop_(stop)
    {
    }

    // One pass over the first `length` bytes of the file.
    RecordingContents pass(uint64_t length)
    {
        paced_ = false;
        RecordingRead what;
        what.topics = {options_.topics.begin(), options_.topics.end()};
        what.length = length;
        what.stop = [this] { return stop_.signalled(); };
        return read_recording(options_.file, what, [this](const RecordedMessage& recorded) { play(recorded); });
    }

    std::set<std::string> topics() const { return published_topics_; }
    uint64_t sent() const { return sent_; }
    uint64_t malformed() const { return malformed_; }
    uint64_t too_large() const { return too_large_; }
    TimingErrors& errors() { return errors_; }

private:
    void play(const RecordedMessage& recorded)
    {
        if (stop_.signalled())
        {
            throw Stopped{};
        }
        if (!first_log_time_)
        {
            first_log_time_ = recorded.log_time;
        }
        const double offset_s = static_cast<double>(recorded.log_time - std::min(recorded.log_time, *first_log_time_)) / 1e9;
        if (offset_s < options_.start_s || (options_.duration_s > 0 && offset_s > options_.start_s + options_.duration_s))
        {
            return;
        }
        if (!recorded.fault.empty())
        {
            ++malformed_;
            return;
        }
        if (recorded.message.data.size() > Moxel::max_payload_size)
        {
            ++too_large_;
            return;
        }
        const std::string& topic = recorded.message.topic;
        if (published_topics_.insert(topic).second)
        {
            client_.create_pub(topic);
            wait_for_subscribers(topic);
        }
        const Message& message = recorded.message;
        if (!paced_)
        {
            // The pass's clock starts once its first message is out: the
            // spacing is kept relative to it (a first publish can wait for
            // discovery to settle, which is no error of the spacing).
            publish(message);
            paced_ = true;
            pass_start_ = Clock::now();
            pass_base_ = recorded.log_time;
            return;
        }
        // Bounded, so that no recorded time over any rate overflows the clock.
        const double spacing_ns = std::min(
            static_cast<double>(static_cast<int64_t>(recorded.log_time - pass_base_)) / options_.rate, 1e17);
        const auto spacing = std::chrono::nanoseconds(static_cast<int64_t>(spacing_ns));
        const Clock::time_point due = pass_start_ + std::chrono::duration_cast<Clock::duration>(spacing);
        wait_until(due);
        publish(message);
        errors_.add(std::max(Clock::duration::zero(), Clock::now() - due));
    }

    void publish(const Message& message)
    {
        client_.publish(message.topic, message.source, message.dest, message.type,
                        const_cast<uint8_t*>(message.data.data()), message.data.size(), message.aux1, message.aux2);
        ++sent_;
    }

    void wait_until(Clock::time_point due)
    {
        if (Clock::now() + spin_before_due < due && stop_.wait_until(due - spin_before_due))
        {
            throw Stopped{};
        }
        while (Clock::now() < due)
        {
        }
    }

    void wait_for_subscribers(const std::string& topic)
    {
        if (options_.wait_subscribers == 0)
        {
            return;
        }
        write_stderr_line("moxel play: waiting for " + std::to_string(options_.wait_subscribers) +
                          " subscription(s) on \"" + topic + "\"");
        while (!client_.wait_for_subscribers(topic, options_.wait_subscribers, std::chrono::milliseconds(200)))
        {
            if (stop_.signalled())
            {
                throw Stopped{};
            }
        }
    }

    const PlayOptions& options_;
    Moxel& client_;
    StopSignal& stop_;
    std::optional<uint64_t> first_log_time_;
    bool paced_ = false;
    Clock::time_point pass_start_;
    uint64_t pass_base_ = 0;
    std::set<std::string> published_topics_;
    uint64_t sent_ = 0;
    uint64_t malformed_ = 0;
    uint64_t too_large_ = 0;
    TimingErrors errors_;
};

// A speed above 0; said in one line (CLI11's own check of a positive number
// prints the largest double in full).
CLI::Validator rate_check()
{
    return CLI::Validator(
        [](std::string& input) -> std::string {
            double value = 0;
            if (CLI::detail::lexical_cast(input, value) && std::isfinite(value) && value > 0)
            {
                return "";
            }
            return input + " is not a speed: give a number above 0 (2 plays twice as fast, 0.5 half as fast)";
        },
        "RATE > 0");
}

int run_play(const CommonOptions& common, const PlayOptions& options, StopSignal& stop)
{
    // The whole file is read once before its first message goes out: one
    // that does not read cleanly publishes nothing. What is played is what
    // this read found, should the file grow meanwhile.
    RecordingContents checked;
    try
    {
        RecordingRead what;
        what.stop = [&stop] { return stop.signalled(); };
        checked = read_recording(options.file, what, {});
    }
    catch (const moxel::record::McapError& error)
    {
        write_stderr_line(std::string("moxel play: ") + error.what());
        return exit_usage;
    }
    if (checked.summary.stopped)
    {
        write_stderr_line("moxel play: stopped while \"" + options.file + "\" was read, before anything was published");
        return exit_ok;
    }
    const auto client = open_client(common, "moxel-play");
    Player player(options, *client, stop);
    const Clock::time_point start = Clock::now();
    try
    {
        do
        {
            const RecordingContents contents = player.pass(checked.summary.file_size);
            if (!contents.summary.complete && !contents.summary.stopped)
            {
                write_stderr_line("moxel play: \"" + options.file + "\" is " + incomplete_text(contents.summary));
            }
        } while (options.loop && !stop.signalled());
    }
    catch (const Stopped&)
    {
    }
    catch (const moxel::record::McapError& error)
    {
        write_stderr_line(std::string("moxel play: ") + error.what());
        return exit_usage;
    }
    // What was sent reaches the subscriptions before the publisher leaves.
    bool acknowledged = true;
    for (const auto& topic : player.topics())
    {
        acknowledged = client->wait_for_acknowledgments(topic, acknowledgment_wait) && acknowledged;
    }
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.1f", std::chrono::duration<double>(Clock::now() - start).count());
    std::string line = "moxel play: " + std::to_string(player.sent()) + " message(s) on " +
                       std::to_string(player.topics().size()) + " topic(s) in " + duration + " s, " +
                       player.errors().text();
    if (player.malformed() > 0)
    {
        line += "; " + std::to_string(player.malformed()) + " left out: not messages of the wire type";
    }
    if (player.too_large() > 0)
    {
        line += "; " + std::to_string(player.too_large()) + " left out: payloads beyond what publish takes (" +
                std::to_string(Moxel::max_payload_size) + " bytes)";
    }
    if (!acknowledged)
    {
        line += "; not all acknowledged within " + std::to_string(acknowledgment_wait.count()) + " s";
    }
    write_stdout_line(line);
    return acknowledged || stop.signalled() ? exit_ok : exit_incomplete;
}

}  // namespace

Command add_play_command(CLI::App& parent, CommonOptions& common)
{
    auto options = std::make_shared<PlayOptions>();
    CLI::App* command = parent.add_subcommand(
        "play", "publish the messages of a recording again, with their fields and their recorded spacing");
    command->add_option("file", options->file, "the MCAP file")->required();
    command->add_option("--rate", options->rate, "speed against the recording (2: twice as fast)")
        ->check(rate_check())
        ->capture_default_str();
    command->add_flag("--loop", options->loop, "start again at the end, until Ctrl-C");
    command->add_option("--topics", options->topics, "only these topics");
    command->add_option("--start", options->start_s, "skip the first seconds of the recording")
        ->check(seconds_check(true));
    add_duration_option(command, options->duration_s, "play this many seconds of the recording");
    command->add_option("--wait-subscribers", options->wait_subscribers,
                        "wait for this many subscriptions on each topic before its first message")
        ->check(whole_number_check(1, 1000));
    add_common_options(command, common);
    add_help_footer(command, "moxel play bus.mcap --rate 2 --wait-subscribers 1");
    return {command, [&common, options](StopSignal& stop) { return run_play(common, *options, stop); }};
}

}  // namespace moxel::tool
