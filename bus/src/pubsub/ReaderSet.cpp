#include "pubsub/ReaderSet.h"

#include "common/DdsErrors.h"
#include "pubsub/EndpointQos.h"

#include <stdexcept>

#include <fastdds/dds/subscriber/qos/SubscriberQos.hpp>

namespace moxel::detail {
namespace {

using namespace eprosima::fastdds::dds;
using eprosima::fastrtps::types::ReturnCode_t;

DataReaderQos qos_for(ReaderRole role)
{
    switch (role)
    {
    case ReaderRole::volatile_companion:
        return companion_reader_qos(false);
    case ReaderRole::best_effort_companion:
        return companion_reader_qos(true);
    default:
        return reader_qos();
    }
}

}  // namespace

ReaderSet::ReaderSet(Subscriber* subscriber, TopicDescription* description, const std::string& topic_name,
                     DataReaderListener* listener, const LogSink& log)
    : subscriber_(subscriber), description_(description), topic_name_(topic_name), listener_(listener), log_(log)
{
    for (const ReaderRole role : all_reader_roles)
    {
        facts_[index_of(role)] =
            facts_of(qos_for(role).get_readerqos(SUBSCRIBER_QOS_DEFAULT), description->get_type_name());
    }
    DataReader* reader = subscriber_->create_datareader(description_, reader_qos(), listener_, StatusMask::all());
    if (reader == nullptr)
    {
        throw std::runtime_error("cannot subscribe to topic \"" + topic_name_ +
                                 "\": Fast DDS refused the DataReader (see the fastdds log lines)");
    }
    readers_[index_of(ReaderRole::transient_local)] = reader;
}

void ReaderSet::enable()
{
    check_dds(reader(ReaderRole::transient_local)->enable(),
              "cannot subscribe to topic \"" + topic_name_ + "\": Fast DDS refused to enable the DataReader");
}

ReaderSet::~ReaderSet()
{
    for (auto& reader : readers_)
    {
        if (DataReader* existing = reader.load())
        {
            subscriber_->delete_datareader(existing);
        }
    }
}

bool ReaderSet::want(ReaderRole role)
{
    const std::size_t index = index_of(role);
    return readers_[index].load() == nullptr && !wanted_[index].exchange(true);
}

void ReaderSet::create_wanted()
{
    for (const ReaderRole role : {ReaderRole::volatile_companion, ReaderRole::best_effort_companion})
    {
        const std::size_t index = index_of(role);
        if (!wanted_[index] || readers_[index].load() != nullptr)
        {
            continue;
        }
        DataReader* reader = subscriber_->create_datareader(description_, qos_for(role), listener_, StatusMask::all());
        // Stored before it is enabled, for the listener to find it.
        readers_[index] = reader;
        if (reader != nullptr && reader->enable() != ReturnCode_t::RETCODE_OK)
        {
            readers_[index] = nullptr;
            subscriber_->delete_datareader(reader);
            reader = nullptr;
        }
        if (reader == nullptr)
        {
            log_("moxel: warning: subscription to \"" + topic_name_ + "\" cannot add its " + name_of(role) +
                 " companion reader (Fast DDS refused it); " + name_of(role) + " writers do not reach it");
            continue;
        }
        log_("moxel: subscription to \"" + topic_name_ + "\" added a " + name_of(role) + " companion reader for " +
             name_of(role) + " writers");
    }
}

void ReaderSet::silence()
{
    for (auto& reader : readers_)
    {
        if (DataReader* existing = reader.load())
        {
            existing->set_listener(nullptr);
        }
    }
}

ReaderRole ReaderSet::role_of(const DataReader* reader) const
{
    for (const ReaderRole role : all_reader_roles)
    {
        if (readers_[index_of(role)].load() == reader)
        {
            return role;
        }
    }
    return ReaderRole::transient_local;
}

bool ReaderSet::serves(const EndpointFacts& writer) const
{
    const ReaderRole role = role_for(writer);
    const std::size_t index = index_of(role);
    const bool present = role == ReaderRole::transient_local || readers_[index].load() != nullptr || wanted_[index];
    return present && match_blockers(writer, facts_[index]).empty();
}

}  // namespace moxel::detail
