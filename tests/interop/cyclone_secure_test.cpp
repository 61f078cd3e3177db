// A Cyclone DDS member with credentials from our keystore (Debian's security
// plugins) and secure Moxel members, on loopback.
#include "BusTest.h"
#include "CycloneLoopback.h"
#include "SecureMembers.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace moxel_test;

namespace {

// Debian's Cyclone DDS keeps its security plugins off the library path.
const std::string cyclone_plugins = "/usr/lib/x86_64-linux-gnu/libddsc0debian";

// The loopback setting with security from `member` (a member folder).
std::string cyclone_secure_env(const std::string& member)
{
    auto plugin = [](const char* library, const char* kind) {
        return "<Library path=\"" + cyclone_plugins + "/libdds_security_" + library + ".so\" initFunction=\"init_" +
               kind + "\" finalizeFunction=\"finalize_" + kind + "\"/>";
    };
    const std::string file = "file:" + member + "/";
    const std::string security =
        "<Security><Authentication>" + plugin("auth", "authentication") + "<IdentityCertificate>" + file +
        "cert.pem</IdentityCertificate><IdentityCA>" + file + "identity_ca.cert.pem</IdentityCA><PrivateKey>" + file +
        "key.pem</PrivateKey>" +
        // Cyclone DDS 0.10.2 reads the identity CA's revocation list from <CRL>.
        (std::filesystem::exists(member + "/identity_crl.pem") ? "<CRL>" + file + "identity_crl.pem</CRL>" : "") +
        "</Authentication><AccessControl>" + plugin("ac", "access_control") + "<PermissionsCA>" +
        file + "permissions_ca.cert.pem</PermissionsCA><Governance>" + file + "governance.p7s</Governance><Permissions>" +
        file + "permissions.p7s</Permissions></AccessControl><Cryptographic>" + plugin("crypto", "crypto") +
        "</Cryptographic></Security>";
    std::string env = moxel::harness::cyclone_loopback;
    env.insert(env.find("</Domain>"), security);
    return env;
}

TEST(CycloneSecure, ExchangesCommandsWithSecureMoxelMembersBothWays)
{
    if (!std::filesystem::exists(cyclone_plugins + "/libdds_security_auth.so"))
    {
        GTEST_SKIP() << "Cyclone DDS's security plugins are not in " << cyclone_plugins;
    }
    const uint32_t domain = test_domain();
    TempKeystore keystore;
    const std::vector<std::string> vesk_env{security_env(keystore.enroll_full("Vesk_Service", domain))};
    // A secure participant's GUID prefix is a hash of its certificate's
    // subject, and the member with the lower one starts the handshake. Fast
    // DDS 2.9.1 starts it with DH+MODP-2048-256 and a public key that Cyclone
    // DDS 0.10.2 cannot read ("Failed to convert octet sequence to ASN1
    // integer"); Cyclone starts it with ECDH, which both read. So the Cyclone
    // member is named for a prefix below Vesk_Service's (a6.50... below e1.f0...).
    const std::string cyclone_env = cyclone_secure_env(keystore.enroll_full("Cyclone_Node", domain));

    // Cyclone to Moxel.
    auto vesk = start_echo_with(domain, "Command", vesk_env, {"--name", "Vesk_Service"});
    ASSERT_TRUE(vesk);
    ChildProcess cyclone_sender({program_path("cyclone_peer"), "send", std::to_string(domain), "Command",
                                 "Vesk_Service", "55AA"},
                                false, {cyclone_env});
    EXPECT_EQ(cyclone_sender.wait_exit(30s), 0);
    EXPECT_EQ(next_json_line(*vesk, 10s), echo_json("Command", "Cyclone_Peer", "Vesk_Service", "command", "0", "", {0x55, 0xAA}));
    vesk.reset();

    // Moxel to Cyclone: its reader is volatile and matches in its own time,
    // so the sender repeats until the reader has one.
    ChildProcess listener({program_path("cyclone_peer"), "listen", std::to_string(domain), "Command", "1", "20"}, false,
                          {cyclone_env});
    ASSERT_TRUE(listener.wait_for_line_containing("listening", 10s));
    // Its first match may take as long as authentication does on the host.
    ChildProcess sender(with_send_bounds({program_path("moxel"), "send", "Command", "--source", "Vesk_Service", "--dest",
                                          "Cyclone_Peer", "--data", "0102", "--count", "80", "--interval", "0.25",
                                          "--wait-ack", "0.5", "--domain", std::to_string(domain)}),
                        false, vesk_env);
    EXPECT_EQ(listener.read_line(20s), "Vesk_Service|Cyclone_Peer|command|||0102");
    EXPECT_EQ(listener.wait_exit(10s), 0);
}

// Cyclone DDS with the list refuses a revoked Moxel member and still talks
// with the others; a revoked Cyclone member is refused by a Moxel member
// started with the list, and named for the identity token it did send.
TEST(CycloneSecure, RevokedMembersAreRefusedEitherWay)
{
    if (!std::filesystem::exists(cyclone_plugins + "/libdds_security_auth.so"))
    {
        GTEST_SKIP() << "Cyclone DDS's security plugins are not in " << cyclone_plugins;
    }
    const uint32_t domain = test_domain();
    TempKeystore keystore;
    const std::string vesk = keystore.enroll_full("Vesk_Service", domain);
    // Both above Cyclone_Node's GUID prefix, so that Cyclone starts each handshake (see above).
    const std::string zeta = keystore.enroll_full("Zeta_Service", domain);
    const std::string cyclone = keystore.enroll_full("Cyclone_Node", domain);
    // Copies from before the revocations, as on hosts that never get the list.
    const std::string zeta_copy = keystore.dir() + "-zeta", cyclone_copy = keystore.dir() + "-cyclone";
    std::filesystem::copy(zeta, zeta_copy);
    std::filesystem::copy(cyclone, cyclone_copy);
    ASSERT_EQ(run_moxel({"security", "revoke", keystore.dir(), "Zeta_Service"}).exit_code, 0);

    auto moxel_to_cyclone = [&](const std::string& member, const std::string& source, int timeout_s) {
        ChildProcess listener({program_path("cyclone_peer"), "listen", std::to_string(domain), "Command", "1",
                               std::to_string(timeout_s)},
                              false, {cyclone_secure_env(cyclone)});
        EXPECT_TRUE(listener.wait_for_line_containing("listening", 10s));
        ChildProcess sender(with_send_bounds({program_path("moxel"), "send", "Command", "--source", source, "--dest",
                                              "Cyclone_Peer", "--data", "0102", "--count", "60", "--interval", "0.25",
                                              "--wait-ack", "0.5", "--domain", std::to_string(domain)}),
                            false, {security_env(member)});
        return listener.read_line(std::chrono::seconds(timeout_s + 2));
    };
    EXPECT_EQ(moxel_to_cyclone(vesk, "Vesk_Service", 20), "Vesk_Service|Cyclone_Peer|command|||0102")
        << "Cyclone DDS with the list refused a member that is not revoked";
    EXPECT_EQ(moxel_to_cyclone(zeta_copy, "Zeta_Service", 10), std::nullopt)
        << "Cyclone DDS with the list took the revoked member's command";

    ASSERT_EQ(run_moxel({"security", "revoke", keystore.dir(), "Cyclone_Node"}).exit_code, 0);
    auto echo = start_echo_with(domain, "Command", {security_env(vesk)}, {"--name", "Vesk_Service"});
    ASSERT_TRUE(echo);
    ChildProcess cyclone_sender({program_path("cyclone_peer"), "send", std::to_string(domain), "Command",
                                 "Vesk_Service", "55AA"},
                                false, {cyclone_secure_env(cyclone_copy)});
    EXPECT_NE(cyclone_sender.wait_exit(30s), 0) << "a Moxel member with the list matched the revoked Cyclone member";
    EXPECT_EQ(next_json_line(*echo, 1s), std::nullopt);
    // Cyclone DDS 0.10.2's identity token names no certificate subject: the
    // member is named for the token it sent, not as one without a certificate.
    EXPECT_TRUE(any_line_has(echo->lines(), "(a DDS:Auth:PKI-DH:1.0 identity token without a certificate subject"))
        << ::testing::PrintToString(echo->lines());
    EXPECT_TRUE(any_line_has(echo->lines(), "failed authentication or was denied by this participant"));
    EXPECT_TRUE(any_line_has(echo->lines(), "(certificate revoked)"));
    EXPECT_FALSE(any_line_has(echo->lines(), "(no certificate,"));
}

}  // namespace
