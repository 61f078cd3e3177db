// A revoked member on a secure bus of real `moxel` processes over Fast DDS:
// refused by members started with the identity CA's list and by running
// members whose folder gets it, while the others still talk.
#include "BusTest.h"
#include "SecureMembers.h"

#include "security/CredentialFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <sched.h>
#include <sys/mount.h>

using namespace moxel_test;
namespace fs = std::filesystem;
namespace security = moxel::detail::security;

namespace {

// A command from `member` to Vesk_Service. It waits for subscriptions for
// `wait_match` seconds (a member that must match none), or as long as
// authentication may take on the host (with_send_bounds).
ToolRun send_command(uint32_t domain, const std::string& member, const std::string& source, const std::string& data,
                     const std::string& wait_match = "")
{
    std::vector<std::string> args{"send",   "Command",      "--domain", std::to_string(domain), "--name", source,
                                  "--source", source,       "--dest",   "Vesk_Service",         "--data", data,
                                  "--verbose"};
    if (!wait_match.empty())
    {
        args.insert(args.end(), {"--wait-match", wait_match});
    }
    return run_moxel_with(with_send_bounds(args), {security_env(member)}, bounded_send_run);
}

TEST(SecureRevocation, RunningMembersWhoseFolderGetsTheListAndMembersStartedWithItRefuseTheRevokedOne)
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
    EXPECT_EQ(send_command(domain, pold_copy, "Pold_Service", "01").exit_code, 0);
    EXPECT_NE(next_json_line(*before, 10s), std::nullopt);

    // The revocation copies the list into every member folder of the
    // keystore: the running member takes over with a participant that has it.
    ASSERT_EQ(run_moxel({"security", "revoke", keystore.dir(), "Pold_Service"}).exit_code, 0);
    ASSERT_TRUE(before->wait_for_line_containing("took over from guid prefix", 15s))
        << ::testing::PrintToString(before->lines());
    const ToolRun refused_by_running = send_command(domain, pold_copy, "Pold_Service", "02", "11");
    EXPECT_EQ(refused_by_running.exit_code, 1);
    EXPECT_EQ(next_json_line(*before, 1s), std::nullopt) << "the running member took the revoked member's command";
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
    EXPECT_EQ(send_command(domain, zeta, "Zeta_Service", "04").exit_code, 0);
    EXPECT_NE(next_json_line(*after, 10s), std::nullopt);
}

// What each member start says, and its exit code, for `member` with `env`.
ToolRun start_once(uint32_t domain, const std::string& member, const std::vector<std::string>& env = {})
{
    std::vector<std::string> all{security_env(member)};
    all.insert(all.end(), env.begin(), env.end());
    return run_moxel_with({"echo", "Command", "--domain", std::to_string(domain), "--count", "1", "--timeout", "1"},
                          all);
}

constexpr const char* older_list = "is revocation list number 1 (1 revoked), older than number 2 (2 revoked) that "
                                   "this member took before";

/// A keystore whose list revoked Zeta_Service (number 1), then Pold_Service
/// (number 2); Pold_Service's copy of its folder from before has no list.
struct TwoRevocations
{
    explicit TwoRevocations(uint32_t domain)
        : vesk(keystore.enroll_full("Vesk_Service", domain))
    {
        keystore.enroll_full("Zeta_Service", domain);
        const std::string pold = keystore.enroll_full("Pold_Service", domain);
        fs::copy(pold, pold_copy);
        security::revoke_member(keystore.dir(), "Zeta_Service");
        first_list = security::read_credential_file(keystore.dir() + "/identity_crl.pem");
        security::revoke_member(keystore.dir(), "Pold_Service");
    }

    /// The first list in place of the second in `folder`.
    void put_back_the_first_list(const std::string& folder) const
    {
        std::ofstream(folder + "/identity_crl.pem", std::ios::trunc) << first_list;
    }

    TempKeystore keystore;
    const std::string vesk;
    const std::string pold_copy = keystore.dir() + "-pold";
    std::string first_list;
};

// The first list did not revoke Pold_Service: a member that took it again
// would take Pold_Service's commands again.
TEST(SecureRevocation, AnOlderListPutBackIsRefusedOnceTheNewerOneWasTaken)
{
    const uint32_t domain = test_domain();
    const TwoRevocations lists(domain);
    ASSERT_EQ(start_once(domain, lists.vesk).exit_code, 1) << "the member did not start with the second list";
    lists.put_back_the_first_list(lists.vesk);

    ChildProcess echo({program_path("moxel"), "echo", "Command", "--format", "json", "--domain", std::to_string(domain),
                       "--verbose", "--name", "Vesk_Service", "--count", "1", "--timeout", "15"},
                      true, {security_env(lists.vesk)});
    // Returns at once when the member is refused, as its output ends.
    echo.wait_for_line_containing("moxel: subscription to \"Command\" created", 10s);
    EXPECT_EQ(send_command(domain, lists.pold_copy, "Pold_Service", "01", "3").exit_code, 1)
        << "the revoked member's command was delivered to the member that took the older list";
    EXPECT_EQ(echo.wait_exit(5s), 2);
    EXPECT_TRUE(any_line_has(echo.lines(), "credential \"" + lists.vesk + "/identity_crl.pem\" " + older_list))
        << ::testing::PrintToString(echo.lines());
    EXPECT_FALSE(any_line_has(echo.lines(), "moxel: secure participant \"")) << "a participant was created";

    // The keystore's list again: the member starts, and still refuses the revoked one.
    fs::copy_file(lists.keystore.dir() + "/identity_crl.pem", lists.vesk + "/identity_crl.pem",
                  fs::copy_options::overwrite_existing);
    auto again = start_echo_with(domain, "Command", {security_env(lists.vesk)}, {"--name", "Vesk_Service"});
    ASSERT_TRUE(again);
    EXPECT_EQ(send_command(domain, lists.pold_copy, "Pold_Service", "02", "3").exit_code, 1);
    EXPECT_EQ(next_json_line(*again, 1s), std::nullopt);
}

// The view of `folder` at `view`, read-only, for this process and those it
// starts (a mount namespace of its own); "" when done, else why not.
std::string read_only_view(const std::string& folder, const std::string& view)
{
    fs::create_directories(view);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    {
        return std::string("no mount namespace of its own here: ") + std::strerror(errno);
    }
    if (mount(folder.c_str(), view.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, view.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
    {
        return std::string("cannot mount a read-only view: ") + std::strerror(errno);
    }
    return "";
}

// As systemd's LoadCredential= hands it over: a member folder the member
// cannot write. It keeps the newest list in MOXEL_STATE_DIR, or says that
// it cannot keep it and takes an older one.
TEST(SecureRevocation, AMemberWithAReadOnlyFolderKeepsTheNewestListInItsStateFolder)
{
    const uint32_t domain = test_domain();
    const TwoRevocations lists(domain);
    const std::string view = lists.keystore.dir() + "-view", state = lists.keystore.dir() + "-state";
    if (const std::string why = read_only_view(lists.vesk, view); !why.empty())
    {
        GTEST_SKIP() << why;
    }
    fs::create_directory(state);
    const std::vector<std::string> with_state{"MOXEL_STATE_DIR=" + state};
    const std::string unkept = "moxel: warning: the member folder \"" + view +
                               "\" is read-only (Read-only file system) and MOXEL_STATE_DIR is not set: this member "
                               "cannot keep the newest revocation list it took, and would take an older one";

    const ToolRun kept = start_once(domain, view, with_state);
    EXPECT_EQ(kept.exit_code, 1) << ::testing::PrintToString(kept.lines);
    EXPECT_FALSE(kept.printed("warning: the member folder"));
    lists.put_back_the_first_list(lists.vesk);
    const ToolRun refused = start_once(domain, view, with_state);
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_TRUE(refused.printed(view + "/identity_crl.pem\" " + older_list + " (kept in \"" + state + "/newest_identity_crl."))
        << ::testing::PrintToString(refused.lines);

    const ToolRun taken = start_once(domain, view);
    EXPECT_EQ(taken.exit_code, 1) << ::testing::PrintToString(taken.lines);
    EXPECT_TRUE(taken.printed(unkept)) << ::testing::PrintToString(taken.lines);

    const ToolRun no_state = start_once(domain, view, {"MOXEL_STATE_DIR=" + state + "/none"});
    EXPECT_EQ(no_state.exit_code, 2);
    EXPECT_TRUE(no_state.printed("MOXEL_STATE_DIR is \"" + state + "/none\", not a folder"));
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
        EXPECT_EQ(send_command(domain, member, "Pold_Service", "01").exit_code, 0) << member;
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
