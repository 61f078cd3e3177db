// The bus content filter decides as Fast DDS's DDS-SQL filter does.
#include "BusTest.h"
#include "common/LogSink.h"
#include "participant/Participant.h"
#include "wire/FieldFilter.h"

#include <BusMessagePubSubTypes.h>
#include <BusMessageTypeObject.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/ContentFilteredTopic.hpp>
#include <fastdds/dds/topic/Topic.hpp>

using namespace eprosima::fastdds::dds;
using moxel::detail::FieldFilter;
using ReturnCode_t = eprosima::fastrtps::types::ReturnCode_t;

namespace {

struct Fields
{
    std::string source, dest, type, aux1;
};

const std::vector<Fields> samples = {
    {"Pold_Service", "Vesk_Service", "command", ""},
    {"Pold_Service", "vesk_service", "command", ""},
    {"Pold_Service", "Vesk_Service ", "command", ""},
    {"Vesk_Service", "Pold_Service", "command", ""},
    {"B", "A", "telemetry", "x"},
    {"B", "B", "x", ""},
    {"", "", "", ""},
    {"C", "A", "x", "x"},
};

std::vector<uint8_t> serialize(const moxel::BusMessage& message)
{
    moxel::BusMessagePubSubType type;
    eprosima::fastrtps::rtps::SerializedPayload_t payload(type.getSerializedSizeProvider(
        const_cast<moxel::BusMessage*>(&message))());
    EXPECT_TRUE(type.serialize(const_cast<moxel::BusMessage*>(&message), &payload));
    return std::vector<uint8_t>(payload.data, payload.data + payload.length);
}

moxel::BusMessage make_message(const Fields& fields, std::size_t index)
{
    moxel::BusMessage message;
    message.source(fields.source);
    message.dest(fields.dest);
    message.type(fields.type);
    message.aux1(fields.aux1);
    message.aux2(std::to_string(index));  // identifies the sample on receipt
    message.data({1, 2, 3});
    return message;
}

// One in-process participant whose DDS-SQL filtered readers tell, per
// expression, which of the samples Fast DDS's own filter accepts.
class DdsSql
{
public:
    DdsSql() : participant_(moxel_test::test_domain(), "filter-check", log_)
    {
        registerBusMessageTypes();
        type_.register_type(participant_.get());
        topic_ = participant_->create_topic("FilterCheck", type_.get_type_name(), TOPIC_QOS_DEFAULT);
        publisher_ = participant_->create_publisher(PUBLISHER_QOS_DEFAULT);
        subscriber_ = participant_->create_subscriber(SUBSCRIBER_QOS_DEFAULT);
        DataWriterQos writer_qos;
        writer_qos.reliability().kind = RELIABLE_RELIABILITY_QOS;
        writer_qos.history().kind = KEEP_ALL_HISTORY_QOS;
        // Readers filter, as the bus client's do: Fast DDS 2.9.1's writer-side
        // DDS-SQL evaluation reads freed memory when a filtered reader is
        // deleted while it runs (AddressSanitizer: SEGV in
        // DynamicData::clear_all_values), and this fixture deletes one per expression.
        writer_qos.writer_resource_limits().reader_filters_allocation.initial = 0;
        writer_qos.writer_resource_limits().reader_filters_allocation.maximum = 0;
        writer_ = publisher_->create_datawriter(topic_, writer_qos);
    }

    /// Indexes of the samples DDS-SQL accepts; nullopt when it rejects the expression.
    std::optional<std::set<std::size_t>> accepted(const std::string& expression,
                                                  const std::vector<std::string>& parameters)
    {
        auto* view = participant_->create_contentfilteredtopic("FilterCheck/" + std::to_string(++views_), topic_,
                                                               expression, parameters, FASTDDS_SQLFILTER_NAME);
        if (view == nullptr)
        {
            return std::nullopt;
        }
        DataReaderQos reader_qos;
        reader_qos.reliability().kind = RELIABLE_RELIABILITY_QOS;
        reader_qos.history().kind = KEEP_ALL_HISTORY_QOS;
        DataReader* reader = subscriber_->create_datareader(view, reader_qos);
        wait_for_match(reader);

        for (std::size_t i = 0; i < samples.size(); ++i)
        {
            auto message = make_message(samples[i], i);
            EXPECT_EQ(writer_->write(&message, eprosima::fastrtps::rtps::c_InstanceHandle_Unknown),
                      ReturnCode_t::RETCODE_OK);
        }
        // A filtered-out sample is acknowledged too: once all are, the reader decided on each.
        EXPECT_EQ(writer_->wait_for_acknowledgments(eprosima::fastrtps::Duration_t(10, 0)), ReturnCode_t::RETCODE_OK);

        std::set<std::size_t> indexes;
        moxel::BusMessage message;
        SampleInfo info;
        while (reader->take_next_sample(&message, &info) == ReturnCode_t::RETCODE_OK)
        {
            if (info.valid_data)
            {
                indexes.insert(std::stoul(message.aux2()));
            }
        }
        subscriber_->delete_datareader(reader);
        participant_->delete_contentfilteredtopic(view);
        return indexes;
    }

private:
    static void wait_for_match(DataReader* reader)
    {
        SubscriptionMatchedStatus status;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (reader->get_subscription_matched_status(status) == ReturnCode_t::RETCODE_OK &&
               status.current_count == 0 && std::chrono::steady_clock::now() < deadline)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_GT(status.current_count, 0) << "the DDS-SQL reader did not match the writer";
    }

    TypeSupport type_{new moxel::BusMessagePubSubType()};
    moxel::detail::LogSink log_{moxel_test::quiet};
    // Owns every entity below and deletes them with itself.
    moxel::detail::Participant participant_;
    Topic* topic_ = nullptr;
    Publisher* publisher_ = nullptr;
    Subscriber* subscriber_ = nullptr;
    DataWriter* writer_ = nullptr;
    unsigned views_ = 0;
};

struct FilterCase
{
    std::string expression;
    std::vector<std::string> parameters;
    enum Expect { compiled, handed_on, invalid } expect;
};

void PrintTo(const FilterCase& c, std::ostream* out)
{
    *out << '"' << c.expression << '"';
}

class FieldFilterAgainstDdsSql : public ::testing::TestWithParam<FilterCase>
{
protected:
    static void SetUpTestSuite() { dds_sql_ = new DdsSql(); }
    static void TearDownTestSuite() { delete dds_sql_; }
    static DdsSql* dds_sql_;
};

DdsSql* FieldFilterAgainstDdsSql::dds_sql_ = nullptr;

TEST_P(FieldFilterAgainstDdsSql, DecidesAlike)
{
    const FilterCase& c = GetParam();
    const auto ours = FieldFilter::compile(c.expression, c.parameters);
    const auto theirs = dds_sql_->accepted(c.expression, c.parameters);

    switch (c.expect)
    {
    case FilterCase::invalid:
        EXPECT_FALSE(ours.has_value());
        EXPECT_FALSE(theirs.has_value()) << "DDS-SQL accepted an expression expected to be invalid";
        return;
    case FilterCase::handed_on:
        EXPECT_FALSE(ours.has_value()) << "a form beyond the bus filter must go to DDS-SQL";
        EXPECT_TRUE(theirs.has_value());
        return;
    case FilterCase::compiled:
        ASSERT_TRUE(ours.has_value());
        ASSERT_TRUE(theirs.has_value()) << "DDS-SQL rejected an expression the bus filter takes";
        break;
    }
    std::set<std::size_t> accepted;
    for (std::size_t i = 0; i < samples.size(); ++i)
    {
        const auto bytes = serialize(make_message(samples[i], i));
        if (ours->accepts(bytes.data(), bytes.size()))
        {
            accepted.insert(i);
        }
    }
    EXPECT_EQ(accepted, *theirs);
}

INSTANTIATE_TEST_SUITE_P(
    Expressions, FieldFilterAgainstDdsSql,
    ::testing::Values(FilterCase{"dest = 'Vesk_Service'", {}, FilterCase::compiled},
                      FilterCase{"dest <> 'Vesk_Service'", {}, FilterCase::compiled},
                      FilterCase{"dest='A'", {}, FilterCase::compiled},
                      FilterCase{"dest = ''", {}, FilterCase::compiled},
                      FilterCase{"dest = 'A' AND aux1 = 'x'", {}, FilterCase::compiled},
                      FilterCase{"dest = 'A' or source = 'B'", {}, FilterCase::compiled},
                      FilterCase{"dest = 'B' OR dest = 'A' AND type = 'x'", {}, FilterCase::compiled},
                      FilterCase{"(dest = 'B' OR dest = 'A') and type = 'x'", {}, FilterCase::compiled},
                      FilterCase{"dest = %0", {"'Vesk_Service'"}, FilterCase::compiled},
                      FilterCase{"source = %1 AND dest <> %0", {"'A'", "'B'"}, FilterCase::compiled},
                      FilterCase{"aux2 = '3'", {}, FilterCase::compiled},
                      FilterCase{"dest LIKE 'Vesk%'", {}, FilterCase::handed_on},
                      FilterCase{"NOT dest = 'A'", {}, FilterCase::handed_on},
                      FilterCase{"dest = source", {}, FilterCase::handed_on},
                      FilterCase{"dest =", {}, FilterCase::invalid},
                      FilterCase{"dest == 'A'", {}, FilterCase::invalid},
                      FilterCase{"nosuchfield = 'A'", {}, FilterCase::invalid},
                      FilterCase{"dest = 'unterminated", {}, FilterCase::invalid},
                      FilterCase{"dest = %1", {"'A'"}, FilterCase::invalid},
                      FilterCase{"dest = %99999999999999999999", {"'A'"}, FilterCase::invalid},
                      FilterCase{"dest = 'A' AND", {}, FilterCase::invalid}));

}  // namespace
