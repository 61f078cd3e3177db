// The service module against a recording stand-in of its bus client.
#include "RecordingMoxel.h"
#include "VeskS.h"

#include <gtest/gtest.h>

#include <stdexcept>

using moxel_test::recording;

namespace {

class ServiceModule : public ::testing::Test
{
protected:
    void SetUp() override
    {
        moxel_test::reset_recording();
        delete VeskS_part;
        VeskS_part = nullptr;
    }
    void TearDown() override
    {
        delete VeskS_part;
        VeskS_part = nullptr;
    }
};

TEST_F(ServiceModule, StartUpJoinsTheBusDeclaresPublishersAndSubscribesWithTheOwnNameFilter)
{
    VeskS_init(0, "Vesk_Service");

    ASSERT_NE(VeskS_part, nullptr);
    ASSERT_EQ(recording().constructions.size(), 1u);
    EXPECT_EQ(recording().constructions[0].domain_id, 0u);
    EXPECT_EQ(recording().constructions[0].client_setting, 3000u);
    EXPECT_EQ(recording().constructions[0].participant_name, "Vesk_Service");
    EXPECT_EQ(recording().publishers, (std::vector<std::string>{"Command", "Telemetry"}));
    ASSERT_EQ(recording().subscriptions.size(), 2u);
    EXPECT_EQ(recording().subscriptions[0].topic, "Command");
    EXPECT_EQ(recording().subscriptions[1].topic, "Telemetry");
    for (const auto& subscription : recording().subscriptions)
    {
        EXPECT_EQ(subscription.filter_expression, "dest = 'Vesk_Service'");
        EXPECT_TRUE(subscription.filter_parameters.empty());
    }
}

TEST_F(ServiceModule, DomainIsWidenedWithoutLoss)
{
    VeskS_init(232, "Vesk_Service");
    ASSERT_EQ(recording().constructions.size(), 1u);
    EXPECT_EQ(recording().constructions[0].domain_id, 232u);
}

TEST_F(ServiceModule, SubscriptionsDeliverToTheReportOfTheirTopic)
{
    VeskS_init(0, "Vesk_Service");
    std::vector<uint8_t> data{0x01};
    for (const auto& [index, opening] : {std::pair{0, "Command received"}, std::pair{1, "Telemetry received"}})
    {
        testing::internal::CaptureStdout();
        recording().subscriptions[index].on_message("Pold_Service", "Vesk_Service", "t", "", "", data);
        EXPECT_EQ(testing::internal::GetCapturedStdout().rfind(opening, 0), 0u) << opening;
    }
}

TEST_F(ServiceModule, RepeatedStartUpDoesNothing)
{
    VeskS_init(0, "Vesk_Service");
    Moxel* first = VeskS_part;
    VeskS_init(0, "Vesk_Service");
    VeskS_init(7, "Other");

    EXPECT_EQ(VeskS_part, first);
    EXPECT_EQ(recording().constructions.size(), 1u);
    EXPECT_EQ(recording().publishers.size(), 2u);
    EXPECT_EQ(recording().subscriptions.size(), 2u);
}

TEST_F(ServiceModule, StartUpNameOnlyNamesTheClient)
{
    VeskS_init(0, "Other_Name");
    uint8_t byte = 1;
    VeskS_command_Pub(&byte, "Pold_Service", 1);

    EXPECT_EQ(recording().constructions.at(0).participant_name, "Other_Name");
    EXPECT_EQ(recording().subscriptions.at(0).filter_expression, "dest = 'Vesk_Service'");
    EXPECT_EQ(recording().publishes.at(0).source, "Vesk_Service");
}

TEST_F(ServiceModule, FailedConstructionLeavesNoClientAndPassesTheFailureOn)
{
    recording().fail_next_construction = true;
    EXPECT_THROW(VeskS_init(0, "Vesk_Service"), std::runtime_error);
    EXPECT_EQ(VeskS_part, nullptr);

    VeskS_init(0, "Vesk_Service");
    EXPECT_NE(VeskS_part, nullptr);
    EXPECT_EQ(recording().constructions.size(), 1u);
}

TEST_F(ServiceModule, PublishingBeforeStartUpIsALogicError)
{
    uint8_t byte = 1;
    EXPECT_THROW(VeskS_command_Pub(&byte, "Pold_Service", 1), std::logic_error);
    EXPECT_THROW(VeskS_telemetry_Pub(&byte, "Pold_Service", 1), std::logic_error);
    EXPECT_TRUE(recording().publishes.empty());
}

struct PublishCase
{
    const char* name;
    void (*publish)(uint8_t*, std::string, uint16_t);
    const char* topic;
    const char* type;
    std::string dest;
    std::vector<uint8_t> payload;
};

class PublishArguments : public ServiceModule, public ::testing::WithParamInterface<PublishCase>
{
};

TEST_P(PublishArguments, ArePassedToTheBusClientInOrder)
{
    VeskS_init(0, "Vesk_Service");
    PublishCase c = GetParam();
    uint8_t* data = c.payload.empty() ? nullptr : c.payload.data();
    c.publish(data, c.dest, static_cast<uint16_t>(c.payload.size()));

    ASSERT_EQ(recording().publishes.size(), 1u);
    const auto& p = recording().publishes[0];
    EXPECT_EQ(p.topic, c.topic);
    EXPECT_EQ(p.source, "Vesk_Service");
    EXPECT_EQ(p.dest, c.dest);
    EXPECT_EQ(p.type, c.type);
    EXPECT_EQ(p.data, data) << "the caller's pointer, unchanged";
    EXPECT_EQ(p.length, c.payload.size());
    EXPECT_EQ(p.bytes, c.payload);
    EXPECT_EQ(p.aux1, "");
    EXPECT_EQ(p.aux2, "");
}

INSTANTIATE_TEST_SUITE_P(
    BothTopics, PublishArguments,
    ::testing::Values(
        PublishCase{"CommandToPold", VeskS_command_Pub, "Command", "command", "Pold_Service", {0x55, 0xAA, 0x55, 0xAA}},
        PublishCase{"CommandEmpty", VeskS_command_Pub, "Command", "command", "Pold_Service", {}},
        PublishCase{"CommandMaxLength", VeskS_command_Pub, "Command", "command", "X", std::vector<uint8_t>(65535, 7)},
        PublishCase{"TelemetryToPold", VeskS_telemetry_Pub, "Telemetry", "telemetry", "Pold_Service", {1, 2, 3}},
        PublishCase{"TelemetryEmptyDest", VeskS_telemetry_Pub, "Telemetry", "telemetry", "", {0}},
        PublishCase{"TelemetryEmpty", VeskS_telemetry_Pub, "Telemetry", "telemetry", "Pold_Service", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceModule, LogSinkWritesEachLineWithANewline)
{
    testing::internal::CaptureStdout();
    VeskSWriteLog("moxel: participant created");
    VeskSWriteLog("");
    VeskSWriteLog("last");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "moxel: participant created\n\nlast\n");
}

TEST_F(ServiceModule, BusClientGetsTheLogSink)
{
    VeskS_init(0, "Vesk_Service");
    ASSERT_TRUE(recording().log);
    testing::internal::CaptureStdout();
    recording().log("from the client");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "from the client\n");
}

}  // namespace
