// The real vesk_service on a secure domain 0, unchanged but for its member
// folder. In private network and mount namespaces: an unsecured member of
// domain 0 elsewhere on the host (another service) would be seen as a leak.
#include "BusTest.h"
#include "PrivateHost.h"
#include "SecureMembers.h"

#include <gtest/gtest.h>

using namespace moxel_test;

namespace {

TEST(SecureService, ExchangesCommandsWithAnEnrolledPeerAndNothingWithAnUnsecuredOne)
{
    if (const std::string problem = enter_private_host(256u * 1024u * 1024u); !problem.empty())
    {
        GTEST_SKIP() << "the secure service test is skipped: " << problem;
    }
    TempKeystore keystore;
    const std::string service_member = keystore.enroll("Vesk_Service", {"--publish", "Command", "--publish", "Telemetry",
                                                                        "--subscribe", "Command", "--subscribe", "Telemetry"});
    const std::vector<std::string> pold_env{security_env(keystore.enroll_full("Pold_Service", 0))};

    auto pold = start_echo_with(0, "Command", pold_env, {"--name", "Pold_Service", "--filter", "dest = 'Pold_Service'"});
    auto unsecured = start_echo_with(0, "Command", {}, {"--name", "Eavesdropper"});
    ASSERT_TRUE(pold && unsecured);
    ChildProcess service({program_path("vesk_service")}, false, {security_env(service_member)});
    const auto first = service.read_line(10s);
    ASSERT_TRUE(first);
    EXPECT_NE(first->find("moxel: secure participant \"Vesk_Service\" (certificate \"CN=Vesk_Service\") on domain 0"),
              std::string::npos)
        << *first;
    ASSERT_TRUE(service.wait_for_line_containing("moxel: subscription to \"Telemetry\" created", 10s));

    EXPECT_EQ(next_json_line(*pold, 10s),
              echo_json("Command", "Vesk_Service", "Pold_Service", "command", "", "", {0x55, 0xAA, 0x55, 0xAA}));
    // The service alone subscribes when Pold_Service sends, so the send waits for it.
    pold.reset();
    ASSERT_EQ(run_moxel_with(with_send_bounds({"send", "Command", "--name", "Pold_Service", "--source", "Pold_Service",
                                               "--dest", "Vesk_Service", "--data", "55AA"}),
                             pold_env, bounded_send_run)
                  .exit_code,
              0);
    EXPECT_TRUE(service.wait_for_line_containing("Command received from Pold_Service to Vesk_Service", 10s));
    EXPECT_TRUE(service.wait_for_line_containing("Data (2 bytes): 55, AA", 1s));

    // The service sends every 3 s, and has for more than 3 s now: an
    // unsecured member saw none of it, and its own command finds no one.
    EXPECT_EQ(next_json_line(*unsecured, 1s), std::nullopt);
    unsecured.reset();
    EXPECT_EQ(run_moxel({"send", "Command", "--source", "Pold_Service", "--dest", "Vesk_Service", "--data", "42",
                         "--wait-match", "3"})
                  .exit_code,
              1);
    EXPECT_FALSE(service.wait_for_line_containing("Data (1 bytes): 42", 1s));
}

}  // namespace
