#pragma once

#include "common/LogSink.h"
#include "discovery/EndpointFacts.h"

#include <array>
#include <atomic>
#include <string>

#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/TopicDescription.hpp>

namespace moxel::detail {

/// The readers of one subscription, one per ReaderRole: its own reliable
/// transient-local reader from the start, which every Moxel writer matches,
/// and a companion for volatile and one for best-effort writers once such a
/// writer is on the topic (DDS matches those with no transient-local or no
/// reliable reader). Companions stay for the subscription's life.
///
/// Readers are created on the subscription's delivery thread (`want` only
/// marks one as wanted, from any thread), never on Fast DDS's; Fast DDS's
/// threads read them through the atomics. Each is created disabled (the
/// client's subscriber enables nothing by itself) and enabled once it is
/// stored: an enabled reader matches writers and calls the listener at
/// once, and a sample that a writer's history sent before the reader was
/// stored found no reader to take it from, stayed in the reader's history
/// (acknowledged) and was never delivered.
class ReaderSet
{
public:
    using DataReader = eprosima::fastdds::dds::DataReader;

    /// Creates the transient-local reader, disabled; throws
    /// std::runtime_error when Fast DDS refuses it.
    ReaderSet(eprosima::fastdds::dds::Subscriber* subscriber, eprosima::fastdds::dds::TopicDescription* description,
              const std::string& topic_name, eprosima::fastdds::dds::DataReaderListener* listener,
              const LogSink& log);
    /// Deletes every reader (their listener must be silenced first: `silence`).
    ~ReaderSet();

    ReaderSet(const ReaderSet&) = delete;
    ReaderSet& operator=(const ReaderSet&) = delete;

    /// Enables the transient-local reader: from now on it matches writers
    /// and calls the listener. Throws std::runtime_error when Fast DDS refuses.
    void enable();
    /// Marks `role`'s reader as wanted; true when it is neither there nor
    /// wanted yet (the caller then wakes the delivery thread).
    bool want(ReaderRole role);
    /// Creates the wanted companions; on the delivery thread.
    void create_wanted();
    /// Stops Fast DDS from calling the listener of any reader.
    void silence();

    DataReader* reader(ReaderRole role) const { return readers_[index_of(role)].load(); }
    ReaderRole role_of(const DataReader* reader) const;
    /// What the reader of `role` announces (it need not exist yet).
    const EndpointFacts& facts(ReaderRole role) const { return facts_[index_of(role)]; }
    /// Whether the reader that `writer` is delivered through exists (or is
    /// about to) and can match it.
    bool serves(const EndpointFacts& writer) const;

    static std::size_t index_of(ReaderRole role) { return static_cast<std::size_t>(role); }

private:
    eprosima::fastdds::dds::Subscriber* subscriber_;
    eprosima::fastdds::dds::TopicDescription* description_;
    const std::string& topic_name_;
    eprosima::fastdds::dds::DataReaderListener* listener_;
    const LogSink& log_;
    std::array<std::atomic<DataReader*>, reader_role_count> readers_{};
    std::array<EndpointFacts, reader_role_count> facts_;
    std::array<std::atomic<bool>, reader_role_count> wanted_{};
};

/// Every ReaderRole, in the order of preference.
constexpr ReaderRole all_reader_roles[reader_role_count] = {
    ReaderRole::transient_local, ReaderRole::volatile_companion, ReaderRole::best_effort_companion};

}  // namespace moxel::detail
