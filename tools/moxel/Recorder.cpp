#include "Recorder.h"

#include "RecordedFile.h"
#include "WireSchema.h"

#include "common/ThreadName.h"
#include "moxel/Moxel.h"


namespace moxel::tool {
namespace {

using moxel::record::McapError;
using moxel::record::McapWriter;

/// What is written at most between two looks at the clock: a chunk is
/// closed within a second even in a flow that never pauses.
constexpr auto chunk_period = std::chrono::seconds(1);
constexpr auto writer_tick = std::chrono::milliseconds(100);

}  // namespace

Recorder::Recorder(RecorderOptions options) : options_(std::move(options))
{
    open_file(options_.split ? split_file_name(options_.path, 1) : options_.path);
}

Recorder::~Recorder()
{
    finish();
}

void Recorder::open_file(const std::string& path)
{
    auto writer = std::make_unique<McapWriter>(path, options_.writer);
    const uint16_t schema = writer->add_schema(Moxel::wire_type_name, "omgidl", wire_type_idl);
    writer->add_metadata("moxel.recording", options_.metadata);
    for (const auto& [topic, metadata] : channels_)
    {
        writer->add_channel(schema, topic, "cdr", metadata);
    }
    if (files_.empty())
    {
        // A split recording goes on in files of other names: while it runs,
        // the lock of its first one stands for it.
        first_file_lock_ = writer->lock();
    }
    writer_ = std::move(writer);
    schema_ = schema;
    files_.push_back(path);
    chunk_opened_ = std::chrono::steady_clock::now();
}

uint16_t Recorder::channel_of(const std::string& topic, const std::map<std::string, std::string>& metadata)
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
    if (writer_ && failure_.empty())
    {
        try
        {
            writer_->add_channel(schema_, topic, "cdr", metadata);
        }
        catch (const McapError& error)
        {
            failure_ = error.what();
            stopped_ = true;
        }
    }
    return id;
}

void Recorder::start()
{
    thread_ = std::thread([this] { run(); });
    moxel::detail::name_thread(thread_, "mx-rec-write");
}

void Recorder::run()
{
    std::vector<RecordedSample> batch;
    while (true)
    {
        const bool last_round = finishing_;
        queue_.take(batch, std::chrono::steady_clock::now() + writer_tick);
        write_batch(batch);
        if (last_round)
        {
            return;
        }
    }
}

void Recorder::write_batch(std::vector<RecordedSample>& batch)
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
            moxel::record::Message message;
            message.channel_id = sample.channel;
            message.sequence = ++sequences_[sample.channel];
            message.log_time = sample.log_time;
            message.publish_time = sample.publish_time;
            message.data.swap(sample.data);
            TopicTally& tally = tallies_[channels_[sample.channel].first];
            ++tally.messages;
            tally.bytes += message.data.size();
            ++messages_;
            writer_->write(message);
            queue_.recycle(message.data);
            if (options_.max_file_bytes > 0 && writer_->bytes_written() >= options_.max_file_bytes)
            {
                if (!options_.split)
                {
                    full_ = true;
                    failure_ = "\"" + files_.back() + "\" reached the size limit of --max-size";
                    stopped_ = true;
                    return;
                }
                start_next_file();
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - chunk_opened_ >= chunk_period)
        {
            writer_->close_chunk();
            chunk_opened_ = now;
        }
    }
    catch (const McapError& error)
    {
        failure_ = error.what();
        stopped_ = true;
    }
}

void Recorder::start_next_file()
{
    writer_->finish();
    open_file(split_file_name(options_.path, files_.size() + 1));
}

void Recorder::finish()
{
    if (thread_.joinable())
    {
        finishing_ = true;
        queue_.close();
        thread_.join();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!writer_)
    {
        return;
    }
    try
    {
        writer_->finish();
    }
    catch (const McapError& error)
    {
        if (failure_.empty())
        {
            failure_ = error.what();
        }
    }
    writer_.reset();
}

Recorder::Status Recorder::status() const
{
    Status status;
    status.dropped = queue_.dropped();
    std::lock_guard<std::mutex> lock(mutex_);
    status.topics = tallies_;
    status.messages = messages_;
    status.file_bytes = writer_ ? writer_->bytes_written() : 0;
    status.files = files_;
    status.failure = failure_;
    status.full = full_;
    return status;
}

}  // namespace moxel::tool
