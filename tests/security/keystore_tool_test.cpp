// `moxel security init / enroll / check`, and the client's own check of its
// credentials, on fresh keystores made at run time.
#include "BusTest.h"
#include "SecureMembers.h"

#include "Keystore.h"
#include "security/CredentialFile.h"
#include "security/OpenSsl.h"
#include "security/RevocationCheck.h"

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
                 {"check", "DIR", "Vesk_Service"}, "permissions.p7s: INVALID: is missing"},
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
    EXPECT_TRUE(revoke.printed("a running member whose folder it reaches takes it within a second"));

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
        EXPECT_EQ(security::read_credential_file(member + "/identity_crl.pem"), security::read_credential_file(list)) << member;
        EXPECT_NE(security::read_credential_file(member + "/profile.xml").find("dds.sec.auth.builtin.PKI-DH.identity_crl"),
                  std::string::npos)
            << member;
    }
    const ToolRun vesk_check = run_moxel({"security", "check", keystore.dir(), "Vesk_Service"});
    EXPECT_EQ(vesk_check.exit_code, 0) << ::testing::PrintToString(vesk_check.lines);
    EXPECT_TRUE(vesk_check.printed("identity_crl.pem: valid: revocation list number 1 (1 revoked) of the identity CA"));
    const ToolRun pold_check = run_moxel({"security", "check", keystore.dir(), "Pold_Service"});
    EXPECT_EQ(pold_check.exit_code, 2);
    EXPECT_TRUE(pold_check.printed("cert.pem: INVALID: is revoked: the identity CA's revocation list"));

    // A member enrolled later gets the list; a second revocation numbers it one up and keeps the first.
    keystore.enroll_full("Late_Member", 0);
    EXPECT_EQ(security::read_credential_file(keystore.dir() + "/Late_Member/identity_crl.pem"), security::read_credential_file(list));
    ASSERT_EQ(run_moxel({"security", "revoke", keystore.dir(), "Vesk_Service"}).exit_code, 0);
    const ToolRun second = run_program({"/usr/bin/openssl", "crl", "-in", list, "-noout", "-crlnumber"});
    EXPECT_TRUE(second.printed("crlNumber=0x02")) << ::testing::PrintToString(second.lines);
    EXPECT_FALSE(openssl_accepts(keystore.dir(), pold + "/cert.pem"));
    EXPECT_FALSE(openssl_accepts(keystore.dir(), vesk + "/cert.pem"));
    EXPECT_TRUE(openssl_accepts(keystore.dir(), keystore.dir() + "/Late_Member/cert.pem"));
}

// `check` holds a member's list against the keystore's, after two
// revocations: an older copy takes a revocation back, none takes back both.
struct ListCopy
{
    const char* name;
    // Changes the lists, given the keystore, the member folder and the first list's text.
    std::function<void(const std::string& keystore, const std::string& member, const std::string& first)> change;
    int exit_code;
    const char* says;
};

void PrintTo(const ListCopy& copy, std::ostream* out)
{
    *out << copy.name;
}

class KeystoreCheckOfTheList : public ::testing::TestWithParam<ListCopy>
{
};

TEST_P(KeystoreCheckOfTheList, HoldsTheMembersListAgainstTheKeystores)
{
    const ListCopy& copy = GetParam();
    TempKeystore keystore;
    const std::string vesk = keystore.enroll_full("Vesk_Service", 0);
    keystore.enroll_full("Pold_Service", 0);
    keystore.enroll_full("Zeta_Service", 0);
    ASSERT_EQ(run_moxel({"security", "revoke", keystore.dir(), "Pold_Service"}).exit_code, 0);
    const std::string first = security::read_credential_file(keystore.dir() + "/identity_crl.pem");
    ASSERT_EQ(run_moxel({"security", "revoke", keystore.dir(), "Zeta_Service"}).exit_code, 0);
    copy.change(keystore.dir(), vesk, first);

    const ToolRun check = run_moxel({"security", "check", keystore.dir(), "Vesk_Service"});
    EXPECT_EQ(check.exit_code, copy.exit_code) << ::testing::PrintToString(check.lines);
    EXPECT_TRUE(check.printed(vesk + "/identity_crl.pem: " + copy.says)) << ::testing::PrintToString(check.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeystoreCheckOfTheList,
    ::testing::Values(
        ListCopy{"TheKeystoresList", [](const std::string&, const std::string&, const std::string&) {}, 0,
                 "valid: revocation list number 2 (2 revoked) of the identity CA"},
        ListCopy{"AnOlderListInTheMemberFolder",
                 [](const std::string&, const std::string& member, const std::string& first) {
                     std::ofstream(member + "/identity_crl.pem", std::ios::trunc) << first;
                 },
                 2, "INVALID: is revocation list number 1 (1 revoked), older than the keystore's list number 2 (2 revoked)"},
        ListCopy{"NoListInTheMemberFolder",
                 [](const std::string&, const std::string& member, const std::string&) {
                     fs::remove(member + "/identity_crl.pem");
                 },
                 2, "INVALID: is missing, while the keystore's list number 2 (2 revoked)"},
        ListCopy{"AnOlderListInTheKeystore",
                 [](const std::string& keystore, const std::string&, const std::string& first) {
                     std::ofstream(keystore + "/identity_crl.pem", std::ios::trunc) << first;
                 },
                 2, "INVALID: is revocation list number 2 (2 revoked), newer than the keystore's list number 1 (1 revoked)"},
        ListCopy{"NoListInTheKeystore",
                 [](const std::string& keystore, const std::string&, const std::string&) {
                     fs::remove(keystore + "/identity_crl.pem");
                 },
                 2, "INVALID: is a list of the identity CA, but the keystore has none"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeystoreTool, RenewGivesANewCertificateForTheSameGrantsAndRevokeCoversBoth)
{
    TempKeystore keystore;
    const std::string member = keystore.enroll("Vesk_Service", {"--publish", "Command", "--subscribe", "Telemetry",
                                                                "--domain", "3", "--days", "10"});
    const std::string old_serial = serial_of(member + "/cert.pem");
    const std::string old_key = security::read_credential_file(member + "/key.pem");
    fs::copy_file(member + "/cert.pem", keystore.dir() + "/old.cert.pem");

    const ToolRun expiring = run_moxel({"security", "check", keystore.dir(), "Vesk_Service"});
    EXPECT_EQ(expiring.exit_code, 4) << ::testing::PrintToString(expiring.lines);
    EXPECT_TRUE(expiring.printed("cert.pem: warning: its certificate ends in 10 days"));
    EXPECT_TRUE(expiring.printed("permissions.p7s: warning: its grant ends in 10 days"));

    const ToolRun renew = run_moxel({"security", "renew", keystore.dir(), "Vesk_Service", "--days", "400"});
    ASSERT_EQ(renew.exit_code, 0) << ::testing::PrintToString(renew.lines);
    EXPECT_NE(serial_of(member + "/cert.pem"), old_serial);
    EXPECT_NE(security::read_credential_file(member + "/key.pem"), old_key);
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

// The domain of the ClientCredentials case that runs, which its member's permissions grant.
uint32_t domain_under_test = 0;

// A start of the member of `member` that takes its credentials: it keeps
// the newest revocation list it took.
void start_once(const std::string& member)
{
    const ToolRun run = run_moxel_with({"echo", "Command", "--domain", std::to_string(domain_under_test), "--count", "1",
                                        "--timeout", "1"},
                                       {security_env(member)});
    ASSERT_EQ(run.exit_code, 1) << "the member did not start: " << ::testing::PrintToString(run.lines);
}

// The keystore's list with two members revoked (number 2), the member's copy
// put back to the first list, after the member started with the second.
void put_back_an_older_list(const TempKeystore& keystore, const std::string& member)
{
    security::revoke_member(keystore.dir(), "Pold_Service");
    const std::string first = security::read_credential_file(member + "/identity_crl.pem");
    keystore.enroll_full("Zeta_Service", 0);
    security::revoke_member(keystore.dir(), "Zeta_Service");
    start_once(member);
    std::ofstream(member + "/identity_crl.pem", std::ios::trunc) << first;
}

void skip_unless_root()
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "only root can give a file to another user";
    }
}

// A user no one on the host is.
constexpr uid_t other_user = 4242;

// The client checks its credentials before it creates a participant, and
// never falls back to an unsecured one.
struct BadCredentials
{
    const char* name;
    std::function<void(const TempKeystore&, const std::string& member)> spoil;
    const char* expected;
    // The file the refusal names, in the member folder ("" where it names none).
    const char* file = "";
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
    domain_under_test = domain;
    input.spoil(keystore, member);
    if (IsSkipped() || HasFatalFailure())
    {
        return;
    }
    // A file that stalls or floods its reader fails here by the time out.
    const ToolRun run = run_moxel_with({"echo", "Command", "--domain", std::to_string(domain), "--count", "1",
                                        "--timeout", "1", "--verbose"},
                                       {security_env(member)}, 15s);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_TRUE(run.printed(input.expected)) << (run.lines.empty() ? "(no output)" : run.lines.back());
    if (*input.file != '\0')
    {
        // One line names the file and what is wrong with it.
        const std::string named = "the secure participant's credential \"" + member + "/" + input.file;
        bool one_line = false;
        for (const auto& line : run.lines)
        {
            one_line = one_line || (line.find(named) != std::string::npos && line.find(input.expected) != std::string::npos);
        }
        EXPECT_TRUE(one_line) << named << " ... " << input.expected << " in " << ::testing::PrintToString(run.lines);
    }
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
                       "identity_crl.pem\" is a revocation list past its next update"},
        // What a file is and how large: neither may stall nor flood the member at its start.
        BadCredentials{"RevocationListIsAFifo",
                       [](const TempKeystore&, const std::string& m) {
                           ASSERT_EQ(mkfifo((m + "/identity_crl.pem").c_str(), 0644), 0);
                       },
                       "is a FIFO, not a regular file", "identity_crl.pem"},
        BadCredentials{"RevocationListLinksToDevZero",
                       [](const TempKeystore&, const std::string& m) {
                           fs::create_symlink("/dev/zero", m + "/identity_crl.pem");
                       },
                       "is a character device, through a link to \"/dev/zero\", not a regular file",
                       "identity_crl.pem"},
        BadCredentials{"RevocationListLinksToNothing",
                       [](const TempKeystore&, const std::string& m) {
                           fs::create_symlink(m + "/gone.pem", m + "/identity_crl.pem");
                       },
                       "is a link to \"", "identity_crl.pem"},
        BadCredentials{"RevocationListLargerThanABound",
                       [](const TempKeystore& k, const std::string& m) {
                           security::revoke_member(k.dir(), "Pold_Service");
                           // Still a valid list first: OpenSSL reads the first PEM block and stops.
                           std::ofstream(m + "/identity_crl.pem", std::ios::app)
                               << std::string(security::max_credential_file_bytes, '\n');
                       },
                       "is larger than a credential file may be (", "identity_crl.pem"},
        BadCredentials{"KeyIsAFifo",
                       [](const TempKeystore&, const std::string& m) {
                           fs::remove(m + "/key.pem");
                           ASSERT_EQ(mkfifo((m + "/key.pem").c_str(), 0600), 0);
                       },
                       "is a FIFO, not a regular file", "key.pem"},
        BadCredentials{"KeyIsALink",
                       [](const TempKeystore&, const std::string& m) {
                           fs::rename(m + "/key.pem", m + "/key.real.pem");
                           fs::create_symlink(m + "/key.real.pem", m + "/key.pem");
                       },
                       "is a symbolic link: a private key is read only from a regular file of its own", "key.pem"},
        // Who may change a file: its owner and root, no one else.
        BadCredentials{"CertificateWritableByOthers",
                       [](const TempKeystore&, const std::string& m) { chmod((m + "/cert.pem").c_str(), 0666); },
                       "may be written by others (mode 0666)", "cert.pem"},
        BadCredentials{"MemberFolderWritableByOthers",
                       [](const TempKeystore&, const std::string& m) { chmod(m.c_str(), 0777); },
                       "which others may write (mode 0777), so they could replace it", "identity_ca.cert.pem"},
        BadCredentials{"MemberFolderWritableByItsGroup",
                       [](const TempKeystore&, const std::string& m) { chmod(m.c_str(), 0770); },
                       "which others may write (mode 0770), so they could replace it", "identity_ca.cert.pem"},
        BadCredentials{"KeystoreFolderAboveWritableByOthers",
                       [](const TempKeystore& k, const std::string&) { chmod(k.dir().c_str(), 0777); },
                       "is under the folder", "identity_ca.cert.pem"},
        BadCredentials{"KeyOwnedByAnotherUser",
                       [](const TempKeystore&, const std::string& m) {
                           skip_unless_root();
                           ASSERT_EQ(chown((m + "/key.pem").c_str(), other_user, 0), 0);
                       },
                       "is a private key that belongs to user 4242, not to this process's user", "key.pem"},
        BadCredentials{"MemberFolderOwnedByAnotherUser",
                       [](const TempKeystore&, const std::string& m) {
                           skip_unless_root();
                           ASSERT_EQ(chown(m.c_str(), other_user, 0), 0);
                       },
                       "of user 4242, not of root", "identity_ca.cert.pem"},
        // A list older than the newest the member took, or none after one.
        BadCredentials{"RevocationListOlderThanTheNewestTaken", put_back_an_older_list,
                       "is revocation list number 1 (1 revoked), older than number 2 (2 revoked) that this member "
                       "took before",
                       "identity_crl.pem"},
        BadCredentials{"RevocationListRemovedAfterOneWasTaken",
                       [](const TempKeystore& k, const std::string& m) {
                           security::revoke_member(k.dir(), "Pold_Service");
                           start_once(m);
                           fs::remove(m + "/identity_crl.pem");
                       },
                       "is the newest revocation list this member took, number 1 (1 revoked), but its credentials "
                       "name no list now",
                       "newest_identity_crl."},
        BadCredentials{"KeptListNotOfTheIdentityCa",
                       [](const TempKeystore& k, const std::string& m) {
                           const std::string other = k.dir() + "-other";
                           security::init_keystore(other);
                           security::enroll_member(other, "X", {});
                           security::revoke_member(other, "X");
                           const security::Certificate ca = security::load_certificate(m + "/identity_ca.cert.pem");
                           fs::copy_file(other + "/identity_crl.pem", security::newest_list_file(m, ca.get()));
                       },
                       "cannot be the newest revocation list this member took", "newest_identity_crl."}),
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

TEST(ClientCredentials, EmptyRevocationListNameIsRefused)
{
    const uint32_t domain = test_domain();
    TempKeystore keystore;
    const ToolRun run = run_moxel_with({"echo", "Command", "--domain", std::to_string(domain), "--count", "1",
                                        "--timeout", "1", "--verbose"},
                                       {security_env(keystore.enroll_full("Vesk_Service", domain)),
                                        "MOXEL_REVOCATION_LIST="});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_TRUE(run.printed("MOXEL_REVOCATION_LIST is set but empty: name the file of the identity CA's revocation list"))
        << ::testing::PrintToString(run.lines);
    EXPECT_FALSE(run.printed("moxel: secure participant \"")) << "no participant was created";
}

}  // namespace
