// `moxel security init / enroll / check`, and the client's own check of its
// credentials, on fresh keystores made at run time.
#include "BusTest.h"
#include "SecureMembers.h"

#include "Keystore.h"
#include "security/OpenSsl.h"

#include <openssl/pem.h>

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
                                                                "--domain", "3", "--days", "60"});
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
        BadInput{"DaysBeyondTheYear9999", nothing, {"enroll", "DIR", "X", "--days", "3000000"},
                 "--days 3000000 ends after the year 9999, which no certificate can state"},
        BadInput{"RevokeUnknownMember", nothing, {"revoke", "DIR", "Nobody"},
                 "\"Nobody\" is not a member of the keystore"},
        BadInput{"RevokeWithoutTheAuthorityKey",
                 [](const TempKeystore& k, const std::string&) {
                     fs::remove(k.dir() + "/" + security::files::identity_ca_key);
                 },
                 {"revoke", "DIR", "Vesk_Service"},
                 "holds no identity CA key (identity_ca.key.pem): only the keystore of the authority that made it"},
        BadInput{"RevokeTwice",
                 [](const TempKeystore& k, const std::string&) { security::revoke_member(k.dir(), "Vesk_Service"); },
                 {"revoke", "DIR", "Vesk_Service"}, "\"Vesk_Service\" is already revoked in"},
        BadInput{"RenewRevokedMember",
                 [](const TempKeystore& k, const std::string&) { security::revoke_member(k.dir(), "Vesk_Service"); },
                 {"renew", "DIR", "Vesk_Service"}, "\"Vesk_Service\" is revoked (in"},
        BadInput{"RenewUnknownMember", nothing, {"renew", "DIR", "Nobody"}, "\"Nobody\" is not a member of the keystore"},
        BadInput{"RenewWithoutTheAuthorityKey",
                 [](const TempKeystore& k, const std::string&) {
                     fs::remove(k.dir() + "/" + security::files::identity_ca_key);
                 },
                 {"renew", "DIR", "Vesk_Service"}, "holds no identity CA key"},
        BadInput{"RevokeWithAForeignList",
                 [](const TempKeystore& k, const std::string&) {
                     const std::string other = k.dir() + "-other";
                     security::init_keystore(other);
                     security::enroll_member(other, "X", {});
                     security::revoke_member(other, "X");
                     fs::copy_file(other + "/identity_crl.pem", k.dir() + "/identity_crl.pem");
                 },
                 {"revoke", "DIR", "Vesk_Service"}, "does not verify against the identity CA: it was not made by this keystore"},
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

TEST(KeystoreTool, FailedEnrolmentLeavesNothingBehind)
{
    struct Case
    {
        std::vector<std::string> args;
        std::function<void(const TempKeystore&)> spoil;
    };
    const std::vector<Case> cases{
        {{"--days", "3000000"}, [](const TempKeystore&) {}},
        {{}, [](const TempKeystore& k) { chmod((k.dir() + "/" + security::files::permissions_ca_key).c_str(), 0644); }},
        {{}, [](const TempKeystore& k) { fs::remove(k.dir() + "/" + security::files::governance); }},
    };
    for (const Case& c : cases)
    {
        TempKeystore keystore;
        c.spoil(keystore);
        std::vector<std::string> args{"security", "enroll", keystore.dir(), "Late_Member"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun run = run_moxel(args);
        EXPECT_EQ(run.exit_code, 2) << ::testing::PrintToString(c.args);
        EXPECT_FALSE(fs::exists(keystore.dir() + "/Late_Member")) << ::testing::PrintToString(run.lines);
    }
}

std::string serial_of(const std::string& certificate)
{
    const ToolRun run = run_program({"/usr/bin/openssl", "x509", "-in", certificate, "-noout", "-serial"});
    return run.lines.empty() ? "" : run.lines.front();
}

// OpenSSL's own verification, apart from ours: `openssl verify -crl_check`.
bool openssl_accepts(const std::string& keystore, const std::string& certificate)
{
    return run_program({"/usr/bin/openssl", "verify", "-crl_check", "-CAfile", keystore + "/identity_ca.cert.pem",
                        "-CRLfile", keystore + "/identity_crl.pem", certificate})
               .exit_code == 0;
}

TEST(KeystoreTool, RevokeListsTheCertificateAndGivesEveryMemberTheList)
{
    TempKeystore keystore;
    const std::string vesk = keystore.enroll_full("Vesk_Service", 0);
    const std::string pold = keystore.enroll_full("Pold_Service", 0);
    const ToolRun revoke = run_moxel({"security", "revoke", keystore.dir(), "Pold_Service"});
    ASSERT_EQ(revoke.exit_code, 0) << ::testing::PrintToString(revoke.lines);
    EXPECT_TRUE(revoke.printed("each member refuses it from its next start"));

    const std::string list = keystore.dir() + "/identity_crl.pem";
    const ToolRun text = run_program({"/usr/bin/openssl", "crl", "-in", list, "-CAfile",
                                      keystore.dir() + "/identity_ca.cert.pem", "-noout", "-text"});
    EXPECT_EQ(text.exit_code, 0);
    EXPECT_TRUE(text.printed("verify OK")) << ::testing::PrintToString(text.lines);
    EXPECT_TRUE(text.printed("Issuer: CN = Moxel Identity CA"));
    EXPECT_TRUE(text.printed("Next Update: "));
    const std::string serial = serial_of(pold + "/cert.pem").substr(std::string("serial=").size());
    EXPECT_TRUE(text.printed("Serial Number: " + serial)) << serial;
    EXPECT_FALSE(openssl_accepts(keystore.dir(), pold + "/cert.pem"));
    EXPECT_TRUE(openssl_accepts(keystore.dir(), vesk + "/cert.pem"));

    for (const std::string& member : {vesk, pold})
    {
        EXPECT_EQ(security::read_file(member + "/identity_crl.pem"), security::read_file(list)) << member;
        EXPECT_NE(security::read_file(member + "/profile.xml").find("dds.sec.auth.builtin.PKI-DH.identity_crl"),
                  std::string::npos)
            << member;
    }
    const ToolRun vesk_check = run_moxel({"security", "check", keystore.dir(), "Vesk_Service"});
    EXPECT_EQ(vesk_check.exit_code, 0) << ::testing::PrintToString(vesk_check.lines);
    EXPECT_TRUE(vesk_check.printed("identity_crl.pem: valid: revocation list of the identity CA, 1 revoked"));
    const ToolRun pold_check = run_moxel({"security", "check", keystore.dir(), "Pold_Service"});
    EXPECT_EQ(pold_check.exit_code, 2);
    EXPECT_TRUE(pold_check.printed("cert.pem: INVALID: is revoked: the identity CA's revocation list"));

    // A member enrolled later gets the list; a second revocation numbers it one up and keeps the first.
    keystore.enroll_full("Late_Member", 0);
    EXPECT_EQ(security::read_file(keystore.dir() + "/Late_Member/identity_crl.pem"), security::read_file(list));
    ASSERT_EQ(run_moxel({"security", "revoke", keystore.dir(), "Vesk_Service"}).exit_code, 0);
    const ToolRun second = run_program({"/usr/bin/openssl", "crl", "-in", list, "-noout", "-crlnumber"});
    EXPECT_TRUE(second.printed("crlNumber=0x02")) << ::testing::PrintToString(second.lines);
    EXPECT_FALSE(openssl_accepts(keystore.dir(), pold + "/cert.pem"));
    EXPECT_FALSE(openssl_accepts(keystore.dir(), vesk + "/cert.pem"));
    EXPECT_TRUE(openssl_accepts(keystore.dir(), keystore.dir() + "/Late_Member/cert.pem"));
}

TEST(KeystoreTool, RenewGivesANewCertificateForTheSameGrantsAndRevokeCoversBoth)
{
    TempKeystore keystore;
    const std::string member = keystore.enroll("Vesk_Service", {"--publish", "Command", "--subscribe", "Telemetry",
                                                                "--domain", "3", "--days", "10"});
    const std::string old_serial = serial_of(member + "/cert.pem");
    const std::string old_key = security::read_file(member + "/key.pem");
    fs::copy_file(member + "/cert.pem", keystore.dir() + "/old.cert.pem");

    const ToolRun expiring = run_moxel({"security", "check", keystore.dir(), "Vesk_Service"});
    EXPECT_EQ(expiring.exit_code, 4) << ::testing::PrintToString(expiring.lines);
    EXPECT_TRUE(expiring.printed("cert.pem: warning: its certificate ends in 10 days"));
    EXPECT_TRUE(expiring.printed("permissions.p7s: warning: its grant ends in 10 days"));

    const ToolRun renew = run_moxel({"security", "renew", keystore.dir(), "Vesk_Service", "--days", "400"});
    ASSERT_EQ(renew.exit_code, 0) << ::testing::PrintToString(renew.lines);
    EXPECT_NE(serial_of(member + "/cert.pem"), old_serial);
    EXPECT_NE(security::read_file(member + "/key.pem"), old_key);
    const ToolRun check = run_moxel({"security", "check", keystore.dir(), "Vesk_Service"});
    EXPECT_EQ(check.exit_code, 0) << ::testing::PrintToString(check.lines);
    EXPECT_TRUE(check.printed("certificate of \"CN=Vesk_Service\", signed by the identity CA"));
    EXPECT_TRUE(check.printed("permissions of \"CN=Vesk_Service\" on domain 3: publish Command; subscribe Telemetry"));
    EXPECT_FALSE(check.printed("warning"));

    // The old certificate is on record: revoking the name revokes both.
    ASSERT_EQ(run_moxel({"security", "revoke", keystore.dir(), "Vesk_Service"}).exit_code, 0);
    EXPECT_FALSE(openssl_accepts(keystore.dir(), member + "/cert.pem"));
    EXPECT_FALSE(openssl_accepts(keystore.dir(), keystore.dir() + "/old.cert.pem"));
}

// `folder`'s copy of the list, signed again by the identity CA with its next update an hour ago.
void make_list_lapse(const std::string& keystore, const std::string& folder)
{
    const std::string path = folder + "/identity_crl.pem";
    security::RevocationList list = security::load_revocation_list(path);
    const security::Key key = security::load_private_key(keystore + "/identity_ca.key.pem");
    ASN1_TIME* last = ASN1_TIME_set(nullptr, std::time(nullptr) - 7200);
    ASN1_TIME* next = ASN1_TIME_set(nullptr, std::time(nullptr) - 3600);
    ASSERT_EQ(X509_CRL_set1_lastUpdate(list.get(), last), 1);
    ASSERT_EQ(X509_CRL_set1_nextUpdate(list.get(), next), 1);
    ASN1_TIME_free(last);
    ASN1_TIME_free(next);
    ASSERT_GT(X509_CRL_sign(list.get(), key.get(), EVP_sha256()), 0);
    security::Bio out = security::memory_bio();
    ASSERT_EQ(PEM_write_bio_X509_CRL(out.get(), list.get()), 1);
    std::ofstream(path, std::ios::trunc) << security::bio_text(out.get());
}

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
                       "certificate has expired"},
        BadCredentials{"CertificateRevoked",
                       [](const TempKeystore& k, const std::string&) { security::revoke_member(k.dir(), "Vesk_Service"); },
                       "cert.pem\" is revoked: the identity CA's revocation list \""},
        BadCredentials{"RevocationListOfAnotherIdentityCa",
                       [](const TempKeystore& k, const std::string& m) {
                           const std::string other = k.dir() + "-other";
                           security::init_keystore(other);
                           security::enroll_member(other, "X", {});
                           security::revoke_member(other, "X");
                           fs::copy_file(other + "/identity_crl.pem", m + "/identity_crl.pem");
                       },
                       "identity_crl.pem\" is a revocation list whose signature does not verify against the identity CA"},
        BadCredentials{"RevocationListPastItsNextUpdate",
                       [](const TempKeystore& k, const std::string& m) {
                           security::revoke_member(k.dir(), "Pold_Service");
                           make_list_lapse(k.dir(), m);
                       },
                       "identity_crl.pem\" is a revocation list past its next update"}),
    [](const auto& info) { return std::string(info.param.name); });

// Set but empty is a mistake, never "off": no participant, secure or not.
TEST(ClientCredentials, EmptySecurityDirIsRefused)
{
    const ToolRun run = run_moxel_with({"echo", "Command", "--domain", std::to_string(test_domain()), "--count", "1",
                                        "--timeout", "1", "--verbose"},
                                       {"MOXEL_SECURITY_DIR="});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_TRUE(run.printed("MOXEL_SECURITY_DIR is set but empty: name a member folder")) << ::testing::PrintToString(run.lines);
    EXPECT_FALSE(run.printed("moxel: participant \"")) << "no participant was created";
}

}  // namespace
