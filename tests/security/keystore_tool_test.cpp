// `moxel security init / enroll / check`, and the client's own check of its
// credentials, on fresh keystores made at run time.
#include "BusTest.h"
#include "SecureMembers.h"

#include "moxel/detail/security/Keystore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace moxel_test;
namespace fs = std::filesystem;
namespace security = moxel::detail::security;

namespace {

mode_t mode_of(const std::string& path)
{
    struct stat status{};
    stat(path.c_str(), &status);
    return status.st_mode & 07777;
}

void replace_in_file(const std::string& path, const std::string& from, const std::string& to)
{
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from << " in " << path;
    text.replace(at, from.size(), to);
    std::ofstream(path, std::ios::trunc) << text;
}

TEST(KeystoreTool, InitAndEnrollMakeAMemberThatChecksValid)
{
    TempKeystore keystore;
    for (const char* key : {security::files::identity_ca_key, security::files::permissions_ca_key})
    {
        EXPECT_EQ(mode_of(keystore.dir() + "/" + key), 0600u) << key;
    }
    const std::string member = keystore.enroll("Vesk_Service", {"--publish", "Command", "--subscribe", "Telemetry",
                                                                "--domain", "3", "--days", "30"});
    EXPECT_EQ(mode_of(member + "/" + security::files::key), 0600u);

    const ToolRun check = run_moxel({"security", "check", keystore.dir(), "Vesk_Service"});
    EXPECT_EQ(check.exit_code, 0);
    ASSERT_EQ(check.lines.size(), 7u) << "one line per file";
    for (const auto& line : check.lines)
    {
        EXPECT_NE(line.find(": valid: "), std::string::npos) << line;
    }
    EXPECT_TRUE(check.printed("permissions of \"CN=Vesk_Service\" on domain 3: publish Command; subscribe Telemetry"));
    EXPECT_TRUE(check.printed("RTPS protection NONE"));
}

TEST(KeystoreTool, KeysMadeInAGitWorkTreeThatDoesNotIgnoreThemAreWarnedAbout)
{
    struct Case
    {
        std::string gitignore;
        bool warned;
    };
    for (const Case& c : {Case{"", true}, Case{"keys/\n", false}})
    {
        const std::string tree = ::testing::TempDir() + "keystore_git_" + std::to_string(getpid());
        fs::remove_all(tree);
        ASSERT_EQ(run_program({"/usr/bin/git", "init", "-q", tree}).exit_code, 0);
        std::ofstream(tree + "/.gitignore") << c.gitignore;
        const std::string keys = tree + "/keys";
        const ToolRun init = run_moxel({"security", "init", keys});
        const ToolRun enroll = run_moxel({"security", "enroll", keys, "Vesk_Service", "--publish", "Command"});
        EXPECT_EQ(init.exit_code, 0);
        EXPECT_EQ(enroll.exit_code, 0);
        const std::string warning = "is inside the git work tree \"" + fs::canonical(tree).string() +
                                    "\", which does not ignore it: its private keys show up in git status";
        EXPECT_EQ(init.printed("moxel security init: warning: \"" + keys + "\" " + warning), c.warned)
            << ::testing::PrintToString(init.lines);
        EXPECT_EQ(enroll.printed("moxel security enroll: warning: \"" + keys + "/Vesk_Service\" " + warning), c.warned)
            << ::testing::PrintToString(enroll.lines);
        fs::remove_all(tree);
    }
}

// Bad keystore input: one sentence naming the fault, exit code 2.
struct BadInput
{
    const char* name;
    std::function<void(const TempKeystore&, const std::string& member)> spoil;
    std::vector<std::string> args;  // after "security"; DIR and NAME are filled in
    const char* expected;
};

void PrintTo(const BadInput& input, std::ostream* out)
{
    *out << input.name;
}

class KeystoreToolBadInput : public ::testing::TestWithParam<BadInput>
{
};

TEST_P(KeystoreToolBadInput, SaysWhatIsWrongWithExitCodeTwo)
{
    const BadInput& input = GetParam();
    TempKeystore keystore;
    const std::string member = keystore.enroll_full("Vesk_Service", 0);
    keystore.enroll_full("Pold_Service", 0);
    input.spoil(keystore, member);
    std::vector<std::string> args{"security"};
    for (const auto& arg : input.args)
    {
        args.push_back(arg == "DIR" ? keystore.dir() : arg == "MEMBER" ? member : arg);
    }
    const ToolRun run = run_moxel(args);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_TRUE(run.printed(input.expected)) << (run.lines.empty() ? "(no output)" : run.lines.back());
}

void nothing(const TempKeystore&, const std::string&) {}

INSTANTIATE_TEST_SUITE_P(
    Table, KeystoreToolBadInput,
    ::testing::Values(
        BadInput{"KeystoreTwice", nothing, {"init", "DIR"}, "already holds a keystore"},
        BadInput{"NoKeystore", nothing, {"enroll", "/nonexistent/keystore", "X"}, "is no keystore"},
        BadInput{"NameWithSlash", nothing, {"enroll", "DIR", "../escape"}, "cannot be a member name"},
        BadInput{"DomainBeyondTheGovernance", nothing, {"enroll", "DIR", "X", "--domain", "231"},
                 "is beyond the domains the governance covers (0 to 230)"},
        BadInput{"ZeroDays", nothing, {"enroll", "DIR", "X", "--days", "0"}, "0 is not a positive number of days"},
        BadInput{"UnknownMember", nothing, {"check", "DIR", "Nobody"}, "is not a member folder"},
        BadInput{"CaKeyReadableByOthers",
                 [](const TempKeystore& k, const std::string&) {
                     chmod((k.dir() + "/" + security::files::identity_ca_key).c_str(), 0644);
                 },
                 {"enroll", "DIR", "Other"}, "may be read by others (mode 644)"},
        BadInput{"MemberKeyReadableByOthers",
                 [](const TempKeystore&, const std::string& m) { chmod((m + "/key.pem").c_str(), 0644); },
                 {"check", "DIR", "Vesk_Service"}, "key.pem: INVALID: is a private key that others may read (mode 0644)"},
        BadInput{"MissingPermissions",
                 [](const TempKeystore&, const std::string& m) { fs::remove(m + "/permissions.p7s"); },
                 {"check", "DIR", "Vesk_Service"}, "permissions.p7s: INVALID: cannot be read"},
        BadInput{"CertificateOfAnotherName",
                 [](const TempKeystore& k, const std::string& m) {
                     fs::copy_file(k.dir() + "/Pold_Service/cert.pem", m + "/cert.pem",
                                   fs::copy_options::overwrite_existing);
                 },
                 {"check", "DIR", "Vesk_Service"},
                 "cert.pem: INVALID: is a certificate for \"CN=Pold_Service\", not for \"CN=Vesk_Service\""},
        BadInput{"PermissionsAlteredAfterSigning",
                 [](const TempKeystore&, const std::string& m) {
                     replace_in_file(m + "/permissions.p7s", "<topic>Telemetry</topic>", "<topic>*</topic>");
                 },
                 {"check", "DIR", "Vesk_Service"}, "does not verify against the permissions CA"}),
    [](const auto& info) { return std::string(info.param.name); });

// The client checks its credentials before it creates a participant, and
// never falls back to an unsecured one.
struct BadCredentials
{
    const char* name;
    std::function<void(const TempKeystore&, const std::string& member)> spoil;
    const char* expected;
};

void PrintTo(const BadCredentials& input, std::ostream* out)
{
    *out << input.name;
}

class ClientCredentials : public ::testing::TestWithParam<BadCredentials>
{
};

TEST_P(ClientCredentials, RefusesToStartNamingTheFileAndTheReason)
{
    const BadCredentials& input = GetParam();
    const uint32_t domain = test_domain();
    TempKeystore keystore;
    const std::string member = keystore.enroll_full("Vesk_Service", domain);
    keystore.enroll_full("Pold_Service", domain);
    input.spoil(keystore, member);
    const ToolRun run = run_moxel_with({"echo", "Command", "--domain", std::to_string(domain), "--count", "1",
                                        "--timeout", "1", "--verbose"},
                                       {security_env(member)});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_TRUE(run.printed(input.expected)) << (run.lines.empty() ? "(no output)" : run.lines.back());
    EXPECT_TRUE(run.printed("the participant was not created"));
    EXPECT_FALSE(run.printed("moxel: participant \"")) << "no participant, secure or not, was created";
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClientCredentials,
    ::testing::Values(
        BadCredentials{"NotAMemberFolder",
                       [](const TempKeystore&, const std::string& m) { fs::remove_all(m); },
                       "which is not a member folder"},
        BadCredentials{"KeyReadableByOthers",
                       [](const TempKeystore&, const std::string& m) { chmod((m + "/key.pem").c_str(), 0640); },
                       "key.pem\" is a private key that others may read (mode 0640)"},
        BadCredentials{"KeyOfAnotherMember",
                       [](const TempKeystore& k, const std::string& m) {
                           fs::copy_file(k.dir() + "/Pold_Service/key.pem", m + "/key.pem",
                                         fs::copy_options::overwrite_existing);
                       },
                       "key.pem\" is not the private key of the certificate"},
        BadCredentials{"PermissionsOfAnotherMember",
                       [](const TempKeystore& k, const std::string& m) {
                           fs::copy_file(k.dir() + "/Pold_Service/permissions.p7s", m + "/permissions.p7s",
                                         fs::copy_options::overwrite_existing);
                       },
                       "has no grant for the certificate's subject \"CN=Vesk_Service\""},
        BadCredentials{"PermissionsAlteredAfterSigning",
                       [](const TempKeystore&, const std::string& m) {
                           replace_in_file(m + "/permissions.p7s", "<topic>Telemetry</topic>", "<topic>*</topic>");
                       },
                       "does not verify against the permissions CA"},
        BadCredentials{"GovernanceAskingForRtpsProtection",
                       [](const TempKeystore& k, const std::string& m) {
                           security::GovernanceRules rules;
                           rules.rtps = security::Protection::encrypt;
                           const std::string other = k.dir() + "-rtps";
                           security::init_keystore(other, rules);
                           fs::remove_all(m);
                           fs::rename(security::enroll_member(other, "Vesk_Service", {}), m);
                       },
                       "asks for rtps_protection_kind ENCRYPT, which the bus refuses: Fast DDS 2.9.1 aborts"},
        BadCredentials{"CertificateExpired",
                       [](const TempKeystore& k, const std::string&) {
                           security::Enrolment expired;
                           expired.publish = {"Command"};
                           expired.domain = 0;
                           expired.not_after = std::time(nullptr) - 3600;
                           const std::string folder = security::enroll_member(k.dir(), "Expired", expired);
                           // The member folder under test becomes the expired one.
                           fs::remove_all(k.dir() + "/Vesk_Service");
                           fs::rename(folder, k.dir() + "/Vesk_Service");
                       },
                       "certificate has expired"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
