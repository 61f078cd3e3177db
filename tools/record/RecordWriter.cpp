#include "RecordWriter.h"

#include "RecordedFile.h"
#include "WireSchema.h"

#include "common/ThreadName.h"
#include "moxel/Moxel.h"

namespace moxel::record {
namespace {

/// What is written at most between two looks at the clock: a chunk is
/// closed within a second even in a flow that never pauses.
constexpr auto chunk_period = std::chrono::seconds(1);
constexpr auto writer_tick = std::chrono::milliseconds(100);

}  // namespace

RecordWriter::RecordWriter(RecordFiles& files, FileSettings settings) : files_(files), settings_(std::move(settings))
{
    if (settings_.snapshot)
    {
        const auto window = std::chrono::duration_cast<std::chrono::nanoseconds>(settings_.snapshot->window);
        ring_ = std::make_unique<SnapshotRing>(uint64_t(window.count()), settings_.snapshot->max_bytes);
        return;
    }
    open_file(settings_.split ? split_file_name(settings_.path, 1) : settings_.path);
}

RecordWriter::~RecordWriter()
{
    finish();
}

void RecordWriter::open_file(const std::string& path)
{
    std::unique_ptr<RecordSink> sink = files_.create(path);
    // The sink keeps the buffers of the messages it takes: they come back
    // for the subscriptions to fill again.
    sink->give_back_payloads([this](std::vector<std::vector<uint8_t>>& payloads) { queue_.recycle_all(payloads); });
    const uint16_t schema = sink->add_schema(Moxel::wire_type_name, "omgidl", base::wire_type_idl);
    sink->add_metadata("moxel.recording", settings_.metadata);
    for (const auto& [topic, metadata] : channels_)
    {
        sink->add_channel(schema, topic, "cdr", metadata);
    }
    sink_ = std::move(sink);
    schema_ = schema;
    file_names_.push_back(path);
    chunk_opened_ = std::chrono::steady_clock::now();
}

uint16_t RecordWriter::channel_of(const std::string& topic, const std::map<std::string, std::string>& metadata)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t id = 0; id < channels_.size(); ++id)
    {
        if (channels_[id].first == topic)
        {
            return static_cast<uint16_t>(id);
        }
    }
    const auto id = static_cast<uint16_t>(channels_.size());
    channels_.emplace_back(topic, metadata);
    sequences_.push_back(0);
    tallies_[topic];
    if (sink_ && failure_.empty())
    {
        try
        {
            sink_->add_channel(schema_, topic, "cdr", metadata);
        }
        catch (const McapError& error)
        {
            failure_ = error.what();
            stopped_ = true;
        }
    }
    return id;
}

void RecordWriter::start()
{
    thread_ = std::thread([this] { run(); });
    moxel::detail::name_thread(thread_, "mx-rec-write");
}

void RecordWriter::run()
{
    std::vector<RecordedSample> batch;
    while (true)
    {
        const bool last_round = finishing_;
        queue_.take(batch, std::chrono::steady_clock::now() + writer_tick);
        write_batch(batch);
        if (snapshot_asked_.exchange(false))
        {
            write_snapshot();
        }
        if (last_round)
        {
            return;
        }
    }
}

void RecordWriter::write_batch(std::vector<RecordedSample>& batch)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_)
    {
        return;
    }
    try
    {
        for (RecordedSample& sample : batch)
        {
            Message message;
            message.channel_id = sample.channel;
            message.sequence = ++sequences_[sample.channel];
            message.log_time = sample.log_time;
            message.publish_time = sample.publish_time;
            message.data.swap(sample.data);
            TopicTally& tally = tallies_[channels_[sample.channel].first];
            ++tally.messages;
            tally.bytes += message.data.size();
            ++messages_;
            if (ring_)
            {
                ring_->keep(message, [this](std::vector<uint8_t>& spent) { queue_.recycle(spent); });
                continue;
            }
            sink_->write_taking(message);
            // Counting what the chunks being packed will add, so that a
            // file ends no later than it did with its chunks packed in turn.
            if (settings_.max_file_bytes > 0 && sink_->bytes_due() >= settings_.max_file_bytes)
            {
                if (!settings_.split)
                {
                    full_ = true;
                    failure_ = "\"" + file_names_.back() + "\" reached the size limit of --max-size";
                    stopped_ = true;
                    return;
                }
                start_next_file();
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (sink_ && now - chunk_opened_ >= chunk_period)
        {
            sink_->close_chunk();
            chunk_opened_ = now;
        }
    }
    catch (const McapError& error)
    {
        failure_ = error.what();
        stopped_ = true;
    }
}

void RecordWriter::start_next_file()
{
    sink_->finish();
    open_file(split_file_name(settings_.path, file_names_.size() + 1));
}

void RecordWriter::request_snapshot()
{
    snapshot_asked_ = true;
}

void RecordWriter::write_snapshot()
{
    if (!ring_ || !settings_.snapshot)
    {
        return;
    }
    std::string path;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        path = split_file_name(settings_.path, file_names_.size() + 1);
    }
    const SnapshotOutcome outcome = snapshot_into(path);
    if (outcome.failure.empty())
    {
        std::lock_guard<std::mutex> lock(mutex_);
        file_names_.push_back(path);
    }
    if (settings_.snapshot->written)
    {
        settings_.snapshot->written(outcome);
    }
}

// The last window before now, as the file of a recording of its own: the
// schema, the recording's metadata, every channel, then the messages.
SnapshotOutcome RecordWriter::snapshot_into(const std::string& path)
{
    SnapshotOutcome outcome;
    outcome.file = path;
    try
    {
        std::unique_ptr<RecordSink> sink = files_.create(path);
        const uint16_t schema = sink->add_schema(Moxel::wire_type_name, "omgidl", base::wire_type_idl);
        sink->add_metadata("moxel.recording", settings_.metadata);
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [topic, metadata] : channels_)
        {
            sink->add_channel(schema, topic, "cdr", metadata);
        }
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        const auto window = settings_.snapshot->window;
        const uint64_t since =
            now > window ? uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(now - window).count()) : 0;
        uint64_t first = UINT64_MAX, last = 0;
        ring_->for_each_since(since, [&](const Message& message) {
            sink->write(message);
            ++outcome.messages;
            first = std::min(first, message.log_time);
            last = std::max(last, message.log_time);
        });
        sink->finish();
        outcome.seconds = outcome.messages > 0 ? double(last - first) / 1e9 : 0;
    }
    catch (const McapError& error)
    {
        outcome.failure = error.what();
    }
    return outcome;
}

void RecordWriter::finish()
{
    if (thread_.joinable())
    {
        finishing_ = true;
        queue_.close();
        thread_.join();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!sink_)
    {
        return;
    }
    try
    {
        sink_->finish();
    }
    catch (const McapError& error)
    {
        if (failure_.empty())
        {
            failure_ = error.what();
        }
    }
    sink_.reset();
}

RecordWriter::Status RecordWriter::status() const
{
    Status status;
    status.dropped = queue_.dropped();
    std::lock_guard<std::mutex> lock(mutex_);
    status.topics = tallies_;
    status.messages = messages_;
    status.file_bytes = sink_ ? sink_->bytes_written() : 0;
    status.snapshots = ring_ != nullptr;
    status.kept_messages = ring_ ? ring_->size() : 0;
    status.kept_bytes = ring_ ? ring_->bytes() : 0;
    status.files = file_names_;
    status.failure = failure_;
    status.full = full_;
    return status;
}

}  // namespace moxel::record
