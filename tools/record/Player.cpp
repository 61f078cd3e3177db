#include "Player.h"

#include "moxel/Moxel.h"

#include <algorithm>
#include <cstdio>

namespace moxel::record {
namespace {

// The last stretch before a message is due is spun, not slept: a sleep
// wakes up to a scheduler tick late.
constexpr auto spin_before_due = std::chrono::microseconds(500);
constexpr auto acknowledgment_wait = std::chrono::seconds(10);

struct Stopped
{
};

// When each message was out against when it was due: every message but a
// pass's first, whose sending sets the pass's clock.
std::string timing_text(std::vector<double> errors_us)
{
    if (errors_us.empty())
    {
        return "timing error not measured (it takes two messages)";
    }
    std::sort(errors_us.begin(), errors_us.end());
    auto at = [&errors_us](double share) {
        return errors_us[std::min(errors_us.size() - 1, static_cast<std::size_t>(share * errors_us.size()))];
    };
    char text[128];
    std::snprintf(text, sizeof text, "timing error p50 %.3f ms, p99 %.3f ms, max %.3f ms", at(0.5) / 1000,
                  at(0.99) / 1000, errors_us.back() / 1000);
    return text;
}

}  // namespace

Player::Player(base::BusClient& bus, PlaySettings settings, base::StopRequest& stop,
               std::function<void(const std::string&)> tell)
    : bus_(bus), settings_(std::move(settings)), stop_(stop), tell_(std::move(tell))
{
}

PlaySummary Player::play(uint64_t length)
{
    const Clock::time_point start = Clock::now();
    try
    {
        do
        {
            const RecordingContents contents = pass(length);
            if (!contents.summary.complete && !contents.summary.stopped)
            {
                tell_("moxel play: \"" + settings_.file + "\" is " + incomplete_text(contents.summary));
            }
        } while (settings_.loop && !stop_.requested());
    }
    catch (const Stopped&)
    {
    }
    PlaySummary summary;
    // What was sent reaches the subscriptions before the publisher leaves.
    for (const auto& topic : published_topics_)
    {
        summary.acknowledged = bus_.wait_for_acknowledgments(topic, acknowledgment_wait) && summary.acknowledged;
    }
    summary.sent = sent_;
    summary.topics = published_topics_.size();
    summary.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    summary.timing = timing_text(timing_errors_us_);
    summary.malformed = malformed_;
    summary.too_large = too_large_;
    return summary;
}

// One pass over the first `length` bytes of the file.
RecordingContents Player::pass(uint64_t length)
{
    paced_ = false;
    RecordingRead what;
    what.topics = settings_.topics;
    what.length = length;
    what.stop = [this] { return stop_.requested(); };
    return read_recording(settings_.file, what, [this](const RecordedMessage& recorded) { play_message(recorded); });
}

void Player::play_message(const RecordedMessage& recorded)
{
    if (stop_.requested())
    {
        throw Stopped{};
    }
    if (!first_log_time_)
    {
        first_log_time_ = recorded.log_time;
    }
    const double offset_s =
        static_cast<double>(recorded.log_time - std::min(recorded.log_time, *first_log_time_)) / 1e9;
    if (offset_s < settings_.start_s ||
        (settings_.duration_s > 0 && offset_s > settings_.start_s + settings_.duration_s))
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
        bus_.create_pub(topic);
        wait_for_subscribers(topic);
    }
    if (!paced_)
    {
        // The pass's clock starts once its first message is out: the
        // spacing is kept relative to it (a first publish can wait for
        // discovery to settle, which is no error of the spacing).
        publish(recorded.message);
        paced_ = true;
        pass_start_ = Clock::now();
        pass_base_ = recorded.log_time;
        return;
    }
    // Bounded, so that no recorded time over any rate overflows the clock.
    const double spacing_ns = std::min(
        static_cast<double>(static_cast<int64_t>(recorded.log_time - pass_base_)) / settings_.rate, 1e17);
    const auto spacing = std::chrono::nanoseconds(static_cast<int64_t>(spacing_ns));
    const Clock::time_point due = pass_start_ + std::chrono::duration_cast<Clock::duration>(spacing);
    wait_until(due);
    publish(recorded.message);
    timing_errors_us_.push_back(
        std::chrono::duration<double, std::micro>(std::max(Clock::duration::zero(), Clock::now() - due)).count());
}

void Player::publish(const base::Message& message)
{
    bus_.publish(message);
    ++sent_;
}

void Player::wait_until(Clock::time_point due)
{
    if (Clock::now() + spin_before_due < due && stop_.wait_until(due - spin_before_due))
    {
        throw Stopped{};
    }
    while (Clock::now() < due)
    {
    }
}

void Player::wait_for_subscribers(const std::string& topic)
{
    if (settings_.wait_subscribers == 0)
    {
        return;
    }
    tell_("moxel play: waiting for " + std::to_string(settings_.wait_subscribers) + " subscription(s) on \"" +
          topic + "\"");
    while (!bus_.wait_for_subscribers(topic, settings_.wait_subscribers, std::chrono::milliseconds(200)))
    {
        if (stop_.requested())
        {
            throw Stopped{};
        }
    }
}

std::string PlaySummary::line() const
{
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.1f", seconds);
    std::string line = "moxel play: " + std::to_string(sent) + " message(s) on " + std::to_string(topics) +
                       " topic(s) in " + duration + " s, " + timing;
    if (malformed > 0)
    {
        line += "; " + std::to_string(malformed) + " left out: not messages of the wire type";
    }
    if (too_large > 0)
    {
        line += "; " + std::to_string(too_large) + " left out: payloads beyond what publish takes (" +
                std::to_string(Moxel::max_payload_size) + " bytes)";
    }
    if (!acknowledged)
    {
        line += "; not all acknowledged within " + std::to_string(acknowledgment_wait.count()) + " s";
    }
    return line;
}

}  // namespace moxel::record
