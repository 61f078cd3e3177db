#include "Recorder.h"

#include "BusTopics.h"
#include "DropCountsText.h"
#include "HostName.h"

#include "moxel/Moxel.h"

#include "shared_memory/SharedMemoryRoom.h"

#include <ctime>
#include <thread>

namespace moxel::record {
namespace {

using Clock = std::chrono::steady_clock;
using moxel::detail::byte_size_text;

constexpr auto status_interval = std::chrono::seconds(1);

std::string status_line(const RecordWriter::Status& status, double seconds)
{
    std::string line = "moxel record: " + std::to_string(static_cast<long>(seconds)) + " s, " +
                       std::to_string(status.messages) + " message(s)";
    std::string topics;
    for (const auto& [topic, tally] : status.topics)
    {
        topics += (topics.empty() ? "" : ", ") + topic + " " + std::to_string(tally.messages) + " (" +
                  byte_size_text(tally.bytes) + ")";
    }
    line += topics.empty() ? "" : " [" + topics + "]";
    if (status.snapshots)
    {
        return line + ", " + std::to_string(status.kept_messages) + " kept in memory (" +
               byte_size_text(status.kept_bytes) + "), " + std::to_string(status.files.size()) + " snapshot(s)";
    }
    return line + ", \"" + (status.files.empty() ? std::string() : status.files.back()) + "\" " +
           byte_size_text(status.file_bytes);
}

std::string utc_now()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

std::map<std::string, std::string> recording_metadata(uint32_t domain, const std::string& moxel_version,
                                                      const std::string& transport, const std::string& filter)
{
    const std::string host = base::host_name();
    std::map<std::string, std::string> metadata{{"domain", std::to_string(domain)},
                                                {"host", host.empty() ? "unknown" : host},
                                                {"moxel_version", moxel_version},
                                                {"transport", transport},
                                                {"started", utc_now()},
                                                {"wire_type", Moxel::wire_type_name}};
    if (!filter.empty())
    {
        metadata["filter"] = filter;
    }
    return metadata;
}

Recorder::Recorder(base::BusClient& bus, RecordFiles& files, RecorderSettings settings)
    : bus_(bus), settings_(std::move(settings)), writer_(files, settings_.files)
{
    try
    {
        for (const auto& topic : settings_.topics)
        {
            subscribe(topic);
        }
    }
    catch (...)
    {
        // The subscriptions made so far queue into the writer, which goes now.
        bus_.close();
        throw;
    }
}

Recorder::~Recorder()
{
    bus_.close();
}

void Recorder::subscribe(const std::string& topic)
{
    if (subscribed_.count(topic) > 0)
    {
        return;
    }
    const uint16_t channel = writer_.channel_of(topic, {{"filter", settings_.filter}});
    RecordQueue& queue = writer_.queue();
    bus_.create_wire_sub(
        topic,
        [channel, &queue](moxel::WireSample& sample) {
            RecordedSample recorded;
            recorded.channel = channel;
            recorded.log_time = static_cast<uint64_t>(sample.reception_time_ns);
            recorded.publish_time = static_cast<uint64_t>(sample.source_time_ns);
            recorded.data.swap(sample.wire);
            queue.spare_into(sample.wire);
            queue.push(recorded);
        },
        settings_.filter, settings_.parameters);
    subscribed_.insert(topic);
}

RecordingSummary Recorder::run(base::StopRequest& stop, const RecorderReport& report)
{
    writer_.start();
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline =
        settings_.duration.count() > 0 ? start + settings_.duration : Clock::time_point::max();
    uint64_t dropped_before = 0;
    while (!writer_.stopped())
    {
        const Clock::time_point tick = std::min(Clock::now() + status_interval, deadline);
        if (stop.wait_until(tick, [this] { return writer_.stopped(); }) || tick == deadline)
        {
            break;
        }
        const RecordWriter::Status status = writer_.status();
        if (status.dropped > dropped_before && report.warning)
        {
            report.warning("moxel record: warning: the file is not written as fast as messages come: " +
                           std::to_string(status.dropped - dropped_before) + " dropped in the last second (" +
                           std::to_string(status.dropped) + " in all)");
        }
        dropped_before = status.dropped;
        if (report.status)
        {
            report.status(status_line(status, seconds_since(start)));
        }
        if (settings_.all)
        {
            for (const auto& topic : base::new_wire_topics(bus_.snapshot(), subscribed_))
            {
                subscribe(topic);
            }
        }
    }

    RecordingSummary summary;
    summary.taken = drain();
    // The subscriptions end before the file does: nothing is queued after it.
    bus_.close();
    writer_.finish();
    summary.written = writer_.status();
    summary.seconds = seconds_since(start);
    return summary;
}

// What the readers hold and the subscriptions have queued is recorded
// before they end: a stop soon after the last message arrived loses none.
// Drained once nothing is pending and nothing more was taken for a look,
// or at the bound.
std::map<std::string, moxel::SubscriptionCounts> Recorder::drain() const
{
    constexpr auto look = std::chrono::milliseconds(50);
    constexpr auto bound = std::chrono::seconds(3);
    const Clock::time_point deadline = Clock::now() + bound;
    std::map<std::string, moxel::SubscriptionCounts> before;
    while (true)
    {
        std::map<std::string, moxel::SubscriptionCounts> now;
        bool settled = true;
        for (const auto& topic : subscribed_)
        {
            now[topic] = bus_.subscription_counts(topic);
            settled = settled && now[topic].pending == 0 && before.count(topic) > 0 &&
                      before[topic].taken == now[topic].taken;
        }
        if (settled || Clock::now() >= deadline)
        {
            return now;
        }
        before = std::move(now);
        std::this_thread::sleep_for(look);
    }
}

std::vector<std::string> RecordingSummary::lines() const
{
    uint64_t bytes = 0;
    for (const auto& [topic, tally] : written.topics)
    {
        bytes += tally.bytes;
    }
    std::string files;
    for (const auto& file : written.files)
    {
        files += (files.empty() ? "\"" : ", \"") + file + "\"";
    }
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.1f", seconds);
    std::vector<std::string> lines{"moxel record: " + std::to_string(written.messages) + " message(s), " +
                                   byte_size_text(bytes) + ", on " + std::to_string(written.topics.size()) +
                                   " topic(s) in " + duration + " s " +
                                   (!written.snapshots ? "into " + files
                                    : files.empty()    ? std::string("kept in memory, no snapshot written")
                                                       : "kept in memory, snapshots " + files)};
    for (const auto& [topic, tally] : written.topics)
    {
        const moxel::SubscriptionCounts& counts = taken.at(topic);
        lines.push_back("  " + topic + ": " + std::to_string(tally.messages) + " recorded, " +
                        byte_size_text(tally.bytes) + "; the subscription took " + std::to_string(counts.taken) +
                        " and dropped " + std::to_string(counts.dropped()) + " (" + base::drop_counts_text(counts) +
                        ")");
    }
    if (written.dropped > 0)
    {
        lines.push_back("  dropped for want of disk speed: " + std::to_string(written.dropped));
    }
    return lines;
}

std::string RecordingSummary::failure_line() const
{
    if (written.failure.empty())
    {
        return "";
    }
    return "moxel record: " + written.failure +
           (written.full ? "; recording ended" : "; the part written so far stays readable");
}

}  // namespace moxel::record
