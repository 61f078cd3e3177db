// Enrolled members on a secure bus, and members that must get nothing
// through: real `moxel` processes over Fast DDS on loopback and shared memory.
#include "BusTest.h"
#include "SecureMembers.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

using namespace moxel_test;

namespace {

std::string domain_text(uint32_t domain)
{
    return std::to_string(domain);
}

std::vector<std::string> send_args(uint32_t domain, const std::string& source, const std::string& dest,
                                   const std::string& data)
{
    return {"send", "Command", "--domain", domain_text(domain), "--name", source, "--source",
            source, "--dest", dest, "--data", data, "--verbose"};
}

// Sends one command from the member of `env` to `dest`; the tool's run. It
// waits for subscriptions for `wait_match` seconds (a member that must match
// none), or as long as authentication may take on the host (with_send_bounds).
ToolRun send_command(uint32_t domain, const std::vector<std::string>& env, const std::string& source,
                     const std::string& dest, const std::string& data, const std::string& wait_match = "")
{
    std::vector<std::string> args = send_args(domain, source, dest, data);
    if (!wait_match.empty())
    {
        args.insert(args.end(), {"--duration", wait_match});
    }
    return run_moxel_with(with_send_bounds(args), env, bounded_send_run);
}

// A send from the member of `env` that matches no one: it waits for
// subscriptions until it has logged `text` (which may take discovery and
// then a while), then ends as at Ctrl-C; the tool's run.
ToolRun send_until_logged(uint32_t domain, const std::vector<std::string>& env, const std::string& source,
                          const std::string& dest, const std::string& data, const std::string& text)
{
    std::vector<std::string> argv{program_path("moxel")};
    for (const auto& arg : send_args(domain, source, dest, data))
    {
        argv.push_back(arg);
    }
    argv.insert(argv.end(), {"--duration", "600"});
    ChildProcess send(argv, true, env);
    send.wait_for_line_containing(text, 2 * discovery_bound);
    send.send_signal(SIGINT);
    while (send.read_line(discovery_bound))
    {
    }
    return {send.wait_exit(discovery_bound).value_or(-1), send.lines()};
}

class SecureExchange : public ::testing::TestWithParam<bool>
{
};

TEST_P(SecureExchange, CommandCrossesBothWaysAndIsReportedExactly)
{
    const bool shared_memory = GetParam();
    const uint32_t domain = test_domain();
    TempKeystore keystore;
    std::vector<std::string> vesk_env{security_env(keystore.enroll_full("Vesk_Service", domain))};
    std::vector<std::string> pold_env{security_env(keystore.enroll_full("Pold_Service", domain))};
    if (shared_memory)
    {
        // The member folder composes with any transport profile; this one
        // asks for shared memory, which the secure host-local default leaves out.
        const std::string profile = "FASTRTPS_DEFAULT_PROFILES_FILE=" + write_loopback_profile(keystore.dir(), true);
        vesk_env.push_back(profile);
        pold_env.push_back(profile);
    }
    // One receiver at a time: a sender that matched only the other echo
    // would send before the receiver's reader matched, and exit.
    const std::string transport = shared_memory ? "default XML profile" : "for a secure participant: UDPv4 on 127.0.0.1";
    auto expect_secure = [&](const ChildProcess& echo) {
        ASSERT_FALSE(echo.lines().empty());
        EXPECT_NE(echo.lines().front().find("moxel: secure participant \""), std::string::npos) << echo.lines().front();
        EXPECT_NE(echo.lines().front().find(transport), std::string::npos) << echo.lines().front();
    };
    auto vesk = start_echo_with(domain, "Command", vesk_env, {"--name", "Vesk_Service", "--filter", "dest = 'Vesk_Service'"});
    ASSERT_TRUE(vesk);
    expect_secure(*vesk);
    EXPECT_EQ(send_command(domain, pold_env, "Pold_Service", "Vesk_Service", "55AA55AA").exit_code, 0);
    EXPECT_EQ(next_json_line(*vesk, 10s),
              echo_json("Command", "Pold_Service", "Vesk_Service", "command", "", "", {0x55, 0xAA, 0x55, 0xAA}));
    vesk.reset();

    auto pold = start_echo_with(domain, "Command", pold_env, {"--name", "Pold_Service", "--filter", "dest = 'Pold_Service'"});
    ASSERT_TRUE(pold);
    expect_secure(*pold);
    EXPECT_EQ(send_command(domain, vesk_env, "Vesk_Service", "Pold_Service", "0102").exit_code, 0);
    EXPECT_EQ(next_json_line(*pold, 10s), echo_json("Command", "Vesk_Service", "Pold_Service", "command", "", "", {1, 2}));
}

INSTANTIATE_TEST_SUITE_P(Transports, SecureExchange, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SharedMemoryProfile" : "HostLocalUdp"; });

// Members that get nothing through, either way.
struct Intruder
{
    const char* name;
    // The intruder's environment, given the keystore of the bus and the domain.
    std::function<std::vector<std::string>(const TempKeystore& bus, const TempKeystore& other, uint32_t domain)> env;
    int send_exit_code;
    const char* send_says;
    bool may_read;
    // What the enrolled member logs of the intruder ("" where Fast DDS gives it nothing to say at once).
    const char* enrolled_member_logs;
    // What the intruder logs of the enrolled member: its send tries until it
    // has, or for 3 s when it has nothing to log.
    const char* intruder_logs = "";
};

void PrintTo(const Intruder& intruder, std::ostream* out)
{
    *out << intruder.name;
}

class SecureBusIntruder : public ::testing::TestWithParam<Intruder>
{
};

TEST_P(SecureBusIntruder, GetsNoCommandInAndReadsNothing)
{
    const Intruder& intruder = GetParam();
    const uint32_t domain = test_domain();
    TempKeystore keystore, other;
    // Each of them may meet a certificate that it rejects.
    const std::vector<std::string> vesk_env{security_env(keystore.enroll_full("Vesk_Service", domain)),
                                            unwind_past_openssl_env};
    const std::vector<std::string> pold_env{security_env(keystore.enroll_full("Pold_Service", domain)),
                                            unwind_past_openssl_env};
    std::vector<std::string> intruder_env = intruder.env(keystore, other, domain);
    intruder_env.push_back(unwind_past_openssl_env);
    auto vesk = start_echo_with(domain, "Command", vesk_env, {"--name", "Vesk_Service"});
    ASSERT_TRUE(vesk);

    const bool logs = *intruder.intruder_logs != '\0';
    const ToolRun sent =
        logs ? send_until_logged(domain, intruder_env, "Pold_Service", "Vesk_Service", "55AA", intruder.intruder_logs)
             : send_command(domain, intruder_env, "Pold_Service", "Vesk_Service", "55AA", "3");
    EXPECT_EQ(sent.exit_code, intruder.send_exit_code);
    if (logs)
    {
        EXPECT_TRUE(sent.printed(intruder.intruder_logs));
    }
    EXPECT_TRUE(sent.printed(intruder.send_says)) << (sent.lines.empty() ? "(no output)" : sent.lines.back());
    EXPECT_EQ(next_json_line(*vesk, 1s), std::nullopt) << "the enrolled member got the intruder's command";
    if (*intruder.enrolled_member_logs != '\0')
    {
        EXPECT_TRUE(vesk->has_printed(intruder.enrolled_member_logs, discovery_bound));
    }

    if (intruder.may_read)
    {
        return;
    }
    auto listener = start_echo_with(domain, "Command", intruder_env, {"--name", "Eavesdropper"});
    ASSERT_TRUE(listener);
    // Matched by the enrolled echo, so it is sent and acknowledged; never to the intruder.
    const ToolRun enrolled_sent = send_command(domain, pold_env, "Pold_Service", "Vesk_Service", "0A0B");
    EXPECT_EQ(enrolled_sent.exit_code, 0) << enrolled_sent.last_line();
    EXPECT_NE(next_json_line(*vesk, 10s), std::nullopt);
    EXPECT_EQ(next_json_line(*listener, 2s), std::nullopt) << "the intruder read an enrolled member's command";
}

INSTANTIATE_TEST_SUITE_P(
    Table, SecureBusIntruder,
    ::testing::Values(
        Intruder{"NoSecurity", [](const TempKeystore&, const TempKeystore&, uint32_t) { return std::vector<std::string>{}; },
                 1, "no subscription on \"Command\" matched", false,
                 "(no certificate, guid prefix"},
        Intruder{"CertificateFromAnotherKeystore",
                 [](const TempKeystore&, const TempKeystore& other, uint32_t domain) {
                     return std::vector<std::string>{security_env(other.enroll_full("Pold_Service", domain))};
                 },
                 // Ended once it has said why (at Ctrl-C, exit code 0).
                 0, "with 0 subscriptions on 0 participants matched; nothing was sent", false,
                 "failed authentication or was denied by this participant",
                 // Only the side that validated a certificate learns of the failure.
                 "was discovered 10 s ago but has not authenticated; likely: its certificate is from another identity CA"},
        Intruder{"SubscribeOnlyMemberPublishing",
                 [](const TempKeystore& bus, const TempKeystore&, uint32_t domain) {
                     return std::vector<std::string>{security_env(
                         bus.enroll("Listener", {"--subscribe", "Command", "--domain", std::to_string(domain)}))};
                 },
                 2, "publishing on topic \"Command\" is denied by the permissions of member", true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SecureBus, SourceThatIsNotTheWritersCertificateIsLoggedAndDelivered)
{
    const uint32_t domain = test_domain();
    TempKeystore keystore;
    const std::vector<std::string> vesk_env{security_env(keystore.enroll_full("Vesk_Service", domain))};
    const std::vector<std::string> pold_env{security_env(keystore.enroll_full("Pold_Service", domain))};
    auto vesk = start_echo_with(domain, "Command", vesk_env, {"--name", "Vesk_Service"});
    ASSERT_TRUE(vesk);
    ASSERT_EQ(run_moxel_with(with_send_bounds({"send", "Command", "--domain", domain_text(domain), "--source",
                                               "Imposter", "--dest", "Vesk_Service", "--data", "01"}),
                             pold_env, bounded_send_run)
                  .exit_code,
              0);
    EXPECT_EQ(next_json_line(*vesk, 10s), echo_json("Command", "Imposter", "Vesk_Service", "command", "", "", {1}));
    // The warning comes on the log's thread, beside the message.
    EXPECT_TRUE(vesk->has_printed("says source \"Imposter\", but its writer", 10s));
    EXPECT_TRUE(vesk->has_printed("(CN \"Pold_Service\")", 10s));
}

// The abort that RTPS protection brings in Fast DDS 2.9.1 comes with many
// small samples in one datagram: a transient-local replay and a burst.
TEST(SecureBus, ReplayToALateSubscriberAndABurstArriveComplete)
{
    const uint32_t domain = test_domain();
    TempKeystore keystore;
    setenv("MOXEL_SECURITY_DIR", keystore.enroll_full("Vesk_Service", domain).c_str(), 1);
    Inbox ignored, inbox;
    auto publisher = make_client(domain, "Vesk_Service");
    auto late = make_client(domain, "Pold_Service");
    // Authenticated first, which can take a second on a loaded host: the
    // replay is for readers that join within the late-joiner window.
    late->create_sub("Telemetry", ignored.callback(), "", {});
    publisher->create_pub("Telemetry");
    ASSERT_TRUE(publisher->wait_for_subscribers("Telemetry", 1, 20s));
    publisher->create_pub("Command");
    constexpr uint32_t replayed = 1000, burst = 10000;
    uint32_t sent = 0;
    for (; sent < replayed; ++sent)
    {
        publisher->publish("Command", "Vesk_Service", "Pold_Service", "command", &sent, sizeof sent, "", "");
    }
    late->create_sub("Command", inbox.callback(), "", {});
    ASSERT_TRUE(inbox.wait_for(replayed, 20s)) << inbox.messages().size() << " of the replay arrived";
    for (; sent < replayed + burst; ++sent)
    {
        publisher->publish("Command", "Vesk_Service", "Pold_Service", "command", &sent, sizeof sent, "", "");
    }
    ASSERT_TRUE(inbox.wait_for(replayed + burst, 60s)) << inbox.messages().size() << " arrived";
    const auto messages = inbox.messages();
    for (uint32_t i = 0; i < messages.size(); ++i)
    {
        uint32_t value = 0;
        ASSERT_EQ(messages[i].data.size(), sizeof value);
        std::memcpy(&value, messages[i].data.data(), sizeof value);
        ASSERT_EQ(value, i) << "in order, none lost or repeated";
    }
    unsetenv("MOXEL_SECURITY_DIR");
}

}  // namespace

namespace {

// Two valid members whose governance documents differ never match, and Fast
// DDS says nothing; the announced governance hash tells it apart.
TEST(SecureBus, MembersWithAnotherGovernanceAreNamedAtDiscovery)
{
    const uint32_t domain = test_domain();
    TempKeystore keystore;
    const std::string vesk = keystore.enroll_full("Vesk_Service", domain);
    const std::string pold = keystore.enroll_full("Pold_Service", domain);
    // The same permissions CA signs a governance that differs in one rule.
    std::ifstream in(keystore.dir() + "/governance.xml");
    std::string governance((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string from = "<liveliness_protection_kind>ENCRYPT", to = "<liveliness_protection_kind>SIGN";
    governance.replace(governance.find(from), from.size(), to);
    std::ofstream(keystore.dir() + "/other-governance.xml") << governance;
    const ToolRun signing = run_program({"/usr/bin/openssl", "smime", "-sign", "-text", "-in",
                                         keystore.dir() + "/other-governance.xml", "-out", pold + "/governance.p7s",
                                         "-signer", keystore.dir() + "/permissions_ca.cert.pem", "-inkey",
                                         keystore.dir() + "/permissions_ca.key.pem"});
    ASSERT_EQ(signing.exit_code, 0) << (signing.lines.empty() ? "" : signing.lines.back());

    auto echo = start_echo_with(domain, "Command", {security_env(vesk)}, {"--name", "Vesk_Service"});
    ASSERT_TRUE(echo);
    const ToolRun sent = send_command(domain, {security_env(pold)}, "Pold_Service", "Vesk_Service", "01", "3");
    EXPECT_EQ(sent.exit_code, 1) << "members with different governance documents do not match";
    EXPECT_TRUE(sent.printed("member \"Vesk_Service\" (certificate \"/CN=Vesk_Service\""));
    EXPECT_TRUE(sent.printed("members with different governance documents never match"));
    EXPECT_TRUE(echo->wait_for_line_containing("members with different governance documents never match", 5s));
}

}  // namespace
