// A revoked member on a secure bus of real `moxel` processes over Fast DDS:
// refused by members started with the identity CA's list, while the others
// still talk; members started before the list keep taking it.
#include "BusTest.h"
#include "SecureMembers.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

using namespace moxel_test;
namespace fs = std::filesystem;

namespace {

ToolRun send_command(uint32_t domain, const std::string& member, const std::string& source, const std::string& data,
                     const std::string& wait_match)
{
    return run_moxel_with({"send", "Command", "--domain", std::to_string(domain), "--name", source, "--source", source,
                           "--dest", "Vesk_Service", "--data", data, "--wait-match", wait_match, "--wait-ack", "5",
                           "--verbose"},
                          {security_env(member)});
}

TEST(SecureRevocation, TakesEffectAtEachMembersNextStart)
{
    const uint32_t domain = test_domain();
    TempKeystore keystore;
    const std::string vesk = keystore.enroll_full("Vesk_Service", domain);
    const std::string zeta = keystore.enroll_full("Zeta_Service", domain);
    const std::string pold = keystore.enroll_full("Pold_Service", domain);
    // The revoked member's own copy, as on a host that never gets the list
    // (with the list its own client would refuse to start).
    const std::string pold_copy = keystore.dir() + "-pold";
    fs::copy(pold, pold_copy);

    auto before = start_echo_with(domain, "Command", {security_env(vesk)}, {"--name", "Vesk_Service"});
    ASSERT_TRUE(before);
    EXPECT_EQ(send_command(domain, pold_copy, "Pold_Service", "01", "10").exit_code, 0);
    EXPECT_NE(next_json_line(*before, 10s), std::nullopt);

    ASSERT_EQ(run_moxel({"security", "revoke", keystore.dir(), "Pold_Service"}).exit_code, 0);
    // A running member read its list (none) when it started: even a new
    // handshake of the revoked member passes until it restarts.
    EXPECT_EQ(send_command(domain, pold_copy, "Pold_Service", "02", "10").exit_code, 0);
    EXPECT_NE(next_json_line(*before, 10s), std::nullopt) << "a member started before the list refused the revoked one";
    before.reset();

    auto after = start_echo_with(domain, "Command", {security_env(vesk)}, {"--name", "Vesk_Service"});
    ASSERT_TRUE(after);
    const ToolRun refused = send_command(domain, pold_copy, "Pold_Service", "03", "11");
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_TRUE(refused.printed("no subscription on \"Command\" matched"))
        << (refused.lines.empty() ? "(no output)" : refused.lines.back());
    EXPECT_EQ(next_json_line(*after, 1s), std::nullopt) << "a member started with the list got the revoked member's command";
    EXPECT_TRUE(any_line_has(after->lines(), "member \"Pold_Service\" (certificate \"/CN=Pold_Service\""))
        << ::testing::PrintToString(after->lines());
    EXPECT_TRUE(any_line_has(after->lines(), "failed authentication or was denied by this participant"))
        << ::testing::PrintToString(after->lines());
    // Fast DDS's own reason, from its check against the list.
    EXPECT_TRUE(any_line_has(after->lines(), "Invalidation error of certificate  (certificate revoked)"));

    // Members not revoked still talk, both with the list.
    EXPECT_EQ(send_command(domain, zeta, "Zeta_Service", "04", "10").exit_code, 0);
    EXPECT_NE(next_json_line(*after, 10s), std::nullopt);
}

// A renewal does not end the old certificate: both authenticate until the
// old one expires, or the name is revoked, which covers both.
TEST(SecureRevocation, RenewedMemberKeepsItsOldCertificateUntilRevoked)
{
    const uint32_t domain = test_domain();
    TempKeystore keystore;
    const std::string vesk = keystore.enroll_full("Vesk_Service", domain);
    const std::string pold = keystore.enroll_full("Pold_Service", domain);
    const std::string old_copy = keystore.dir() + "-pold-old";
    fs::copy(pold, old_copy);
    ASSERT_EQ(run_moxel({"security", "renew", keystore.dir(), "Pold_Service"}).exit_code, 0);

    auto echo = start_echo_with(domain, "Command", {security_env(vesk)}, {"--name", "Vesk_Service"});
    ASSERT_TRUE(echo);
    for (const std::string& member : {pold, old_copy})
    {
        EXPECT_EQ(send_command(domain, member, "Pold_Service", "01", "10").exit_code, 0) << member;
        EXPECT_NE(next_json_line(*echo, 10s), std::nullopt) << member;
    }
    echo.reset();

    ASSERT_EQ(run_moxel({"security", "revoke", keystore.dir(), "Pold_Service"}).exit_code, 0);
    fs::copy_file(keystore.dir() + "/identity_crl.pem", old_copy + "/identity_crl.pem");
    auto with_list = start_echo_with(domain, "Command", {security_env(vesk)}, {"--name", "Vesk_Service"});
    ASSERT_TRUE(with_list);
    // The old certificate's own list now refuses it before any participant exists.
    const ToolRun refused = send_command(domain, old_copy, "Pold_Service", "02", "3");
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_TRUE(refused.printed("is revoked: the identity CA's revocation list"));
    // Without the list, the old certificate is refused by the member that has it.
    fs::remove(old_copy + "/identity_crl.pem");
    EXPECT_EQ(send_command(domain, old_copy, "Pold_Service", "03", "11").exit_code, 1);
    EXPECT_EQ(next_json_line(*with_list, 1s), std::nullopt);
    EXPECT_TRUE(any_line_has(with_list->lines(), "(certificate revoked)"));
}

// Fast DDS 2.9.1 checks the dates of a certificate and its grant only in the
// handshake: a member whose certificate expires while it runs keeps
// commanding until it or its peer restarts. Pinned here, as documented.
TEST(SecureExpiry, AMemberWhoseCertificateExpiresWhileItRunsKeepsCommanding)
{
    const uint32_t domain = test_domain();
    TempKeystore keystore;
    const std::string vesk = keystore.enroll_full("Vesk_Service", domain);
    moxel::detail::security::Enrolment brief;
    brief.publish = {"Command"};
    brief.domain = domain;
    brief.not_after = std::time(nullptr) + 8;
    const std::string pold = moxel::detail::security::enroll_member(keystore.dir(), "Pold_Service", brief);

    auto echo = start_echo_with(domain, "Command", {security_env(vesk)}, {"--name", "Vesk_Service"});
    ASSERT_TRUE(echo);
    ChildProcess sender({program_path("moxel"), "send", "Command", "--source", "Pold_Service", "--dest", "Vesk_Service",
                         "--data", "01", "--count", "80", "--interval", "0.25", "--wait-match", "6", "--domain",
                         std::to_string(domain)},
                        false, {security_env(pold)});
    ASSERT_NE(next_json_line(*echo, 7s), std::nullopt) << "the member did not authenticate while its certificate was valid";
    // Messages keep arriving, every 0.25 s, until one comes after the end.
    bool after_the_end = false;
    while (!after_the_end && next_json_line(*echo, 3s))
    {
        after_the_end = std::time(nullptr) > brief.not_after + 1;
    }
    EXPECT_TRUE(after_the_end) << "delivery from the member stopped when its certificate expired";
}

}  // namespace
