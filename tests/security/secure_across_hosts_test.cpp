// The secure bus across two namespace hosts with the shipped multi-host
// profile, whose UDP transport cuts messages at 1,400 bytes: the members
// authenticate (their handshake messages carry a certificate and signed
// permissions of several KiB) and a command crosses. A secure member told to
// discover through a discovery server, which Fast DDS 2.9.1 cannot
// authenticate, is refused at once with that cause named.
#include "LinkHosts.h"
#include "SecureMembers.h"

#include <gtest/gtest.h>

using namespace moxel_test;

namespace {

const std::string multi_host_profile = MOXEL_SOURCE_DIR "/config/multi-host-profile.xml";

TEST(SecureAcrossHosts, MembersWithTheMultiHostProfileAuthenticateAndACommandCrosses)
{
    if (const std::string reason = moxel::harness::namespace_hosts_unavailable(); !reason.empty())
    {
        GTEST_SKIP() << reason << "; the secure test across hosts is skipped";
    }
    LinkHosts hosts(LinkHosts::Link::veth);
    if (!hosts.failure().empty())
    {
        GTEST_SKIP() << hosts.failure() << "; the secure test across hosts is skipped";
    }
    TempKeystore keystore;
    const std::string service = keystore.enroll_full("Vesk_Service", 0);
    const std::string sender = keystore.enroll_full("Pold_Service", 0);
    const std::vector<std::string> service_env{security_env(service), "FASTRTPS_DEFAULT_PROFILES_FILE=" + multi_host_profile};
    const std::vector<std::string> sender_env{security_env(sender), "FASTRTPS_DEFAULT_PROFILES_FILE=" + multi_host_profile};

    ChildProcess echo(hosts.a().command({program_path("moxel"), "echo", "Command", "--format", "json", "--verbose",
                                         "--count", "1", "--timeout", "40"}),
                      true, service_env);
    ASSERT_TRUE(echo.wait_for_line_containing("moxel: subscription to \"Command\" created", 20s));
    const auto sent = moxel::harness::run_to_end(
        hosts.b().command({program_path("moxel"), "send", "Command", "--source", "Pold_Service", "--dest",
                           "Vesk_Service", "--data", "0BAD", "--wait-match", "30", "--verbose"}),
        sender_env, 60s);
    EXPECT_EQ(sent.exit_code, 0) << (sent.lines.empty() ? "(no output)" : sent.lines.back());
    EXPECT_TRUE(any_line_has(sent.lines, "maxMessageSize of 1400 bytes is raised to"))
        << "the secure sender did not say why its profile's message size changed";
    EXPECT_FALSE(any_line_has(sent.lines, "Cannot serialize ParticipantGenericMessage"));
    EXPECT_EQ(next_json_line(echo, 30s),
              echo_json("Command", "Pold_Service", "Vesk_Service", "command", "", "", {0x0B, 0xAD}));
}

struct DiscoveryServerCase
{
    const char* name;
    std::vector<std::string> environment;
    const char* named_cause;
};

class SecureThroughDiscoveryServer : public testing::TestWithParam<DiscoveryServerCase>
{
};

TEST_P(SecureThroughDiscoveryServer, IsRefusedAtOnceNamingTheCause)
{
    TempKeystore keystore;
    std::vector<std::string> environment = GetParam().environment;
    environment.push_back(security_env(keystore.enroll_full("Pold_Service", 0)));
    const auto sent = moxel::harness::run_to_end({program_path("moxel"), "send", "Command", "--dest", "Vesk_Service",
                                                 "--data", "01", "--wait-match", "20"},
                                                environment, 15s);
    EXPECT_EQ(sent.exit_code, 1);
    EXPECT_TRUE(any_line_has(sent.lines, GetParam().named_cause));
    EXPECT_TRUE(any_line_has(sent.lines, "Fast DDS 2.9.1 cannot authenticate through a discovery server"))
        << (sent.lines.empty() ? "(no output)" : sent.lines.back());
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, SecureThroughDiscoveryServer,
    testing::Values(
        DiscoveryServerCase{"ClientProfile",
                            {"FASTRTPS_DEFAULT_PROFILES_FILE=" MOXEL_SOURCE_DIR
                             "/config/discovery-server-client-profile.xml"},
                            "its profile makes it a discovery-server CLIENT"},
        DiscoveryServerCase{"SuperClientProfile",
                            {"FASTRTPS_DEFAULT_PROFILES_FILE=" MOXEL_SOURCE_DIR
                             "/config/discovery-server-super-client-profile.xml"},
                            "its profile makes it a discovery-server SUPER_CLIENT"},
        DiscoveryServerCase{"RosDiscoveryServerVariable",
                            {"ROS_DISCOVERY_SERVER=127.0.0.1:11811"},
                            "ROS_DISCOVERY_SERVER (\"127.0.0.1:11811\") makes it a discovery-server client"}),
    [](const testing::TestParamInfo<DiscoveryServerCase>& info) { return std::string(info.param.name); });

}  // namespace
