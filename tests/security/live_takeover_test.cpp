// A client whose revocation list changes while it runs, in one process with
// the members it talks to: a newer list makes a new participant take over
// while the client's publications and subscriptions go on (each message
// once, in order, in both directions and to itself), a list that cannot be
// taken changes nothing and says why, and take-overs leave no threads or
// descriptors behind.
#include "BusTest.h"
#include "Keystore.h"
#include "SecureMembers.h"

#include "moxel/BusSnapshot.h"
#include "security/CredentialFile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace moxel_test;
namespace fs = std::filesystem;
namespace security = moxel::detail::security;

namespace {

/// A client that is member `folder`: MOXEL_SECURITY_DIR names it while the
/// client starts (a take-over later keeps to it, whatever the variable says).
/// With `list`, MOXEL_REVOCATION_LIST names it too.
std::unique_ptr<Moxel> member_client(uint32_t domain, const std::string& name, const std::string& folder,
                                     Moxel::LogFunction log, const std::string& list = "")
{
    setenv("MOXEL_SECURITY_DIR", folder.c_str(), 1);
    if (!list.empty())
    {
        setenv("MOXEL_REVOCATION_LIST", list.c_str(), 1);
    }
    try
    {
        auto client = make_client(domain, name, std::move(log));
        unsetenv("MOXEL_SECURITY_DIR");
        unsetenv("MOXEL_REVOCATION_LIST");
        return client;
    }
    catch (...)
    {
        unsetenv("MOXEL_SECURITY_DIR");
        unsetenv("MOXEL_REVOCATION_LIST");
        throw;
    }
}

/// Members of one keystore, each from a copy of its folder that the
/// keystore's revocations do not reach: a list comes to a member's folder
/// when the test copies it there.
struct Members
{
    std::string folder_of(const std::string& name, uint32_t domain)
    {
        const std::string folder = keystore.dir() + "-" + name;
        fs::copy(keystore.enroll_full(name, domain), folder);
        return folder;
    }

    /// Revokes `name` and copies the keystore's list into `folder`.
    void revoke_into(const std::string& name, const std::string& folder) const
    {
        security::revoke_member(keystore.dir(), name);
        fs::copy_file(keystore.dir() + "/identity_crl.pem", folder + "/identity_crl.pem",
                      fs::copy_options::overwrite_existing);
    }

    TempKeystore keystore;
};

std::vector<uint32_t> numbers_in(const std::vector<Inbox::Message>& messages)
{
    std::vector<uint32_t> numbers;
    for (const auto& message : messages)
    {
        uint32_t number = 0;
        if (message.data.size() == sizeof number)
        {
            std::memcpy(&number, message.data.data(), sizeof number);
        }
        numbers.push_back(number);
    }
    return numbers;
}

std::vector<uint32_t> zero_to(uint32_t count)
{
    std::vector<uint32_t> numbers(count);
    for (uint32_t i = 0; i < count; ++i)
    {
        numbers[i] = i;
    }
    return numbers;
}

/// Publishes numbered messages on `topic` every 2 ms until stopped.
class NumberedFlow
{
public:
    NumberedFlow(Moxel& client, std::string topic, std::string source)
        : thread_([this, &client, topic = std::move(topic), source = std::move(source)] {
            while (!stop_)
            {
                client.publish(topic, source, "anyone", "numbered", &sent_, sizeof sent_, "", "");
                ++sent_;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        })
    {
    }
    ~NumberedFlow() { stop(); }

    uint32_t stop()
    {
        stop_ = true;
        if (thread_.joinable())
        {
            thread_.join();
        }
        return sent_;
    }
    uint32_t sent() const { return sent_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> sent_{0};
    std::thread thread_;
};

std::string prefix_of(const moxel::BusSnapshot& snapshot, const std::string& name)
{
    std::string prefix;
    for (const auto& member : snapshot.members)
    {
        if (member.name == name)
        {
            prefix += (prefix.empty() ? "" : " and ") + member.guid_prefix;
        }
    }
    return prefix;
}

TEST(LiveTakeOver, TheClientsFlowsGoOnEachMessageOnceInOrder)
{
    const uint32_t domain = test_domain();
    Members members;
    const std::string vesk = members.folder_of("Vesk_Service", domain);
    const std::string zeta = members.folder_of("Zeta_Service", domain);
    members.keystore.enroll_full("Pold_Service", domain);
    LogRecord vesk_log;
    auto client = member_client(domain, "Vesk_Service", vesk, vesk_log.function());
    auto peer = member_client(domain, "Zeta_Service", zeta, quiet);
    Inbox own, telemetry, commands;
    client->create_sub("Command", own.callback(), "", {});
    client->create_sub("Telemetry", telemetry.callback(), "", {});
    peer->create_sub("Command", commands.callback(), "", {});
    client->create_pub("Command");
    peer->create_pub("Telemetry");
    ASSERT_TRUE(client->wait_for_subscribers("Command", 1, 20s));
    ASSERT_TRUE(peer->wait_for_subscribers("Telemetry", 1, 20s));
    const std::string prefix_before = prefix_of(peer->snapshot(), "Vesk_Service");

    NumberedFlow to_peer(*client, "Command", "Vesk_Service");
    NumberedFlow to_client(*peer, "Telemetry", "Zeta_Service");
    ASSERT_TRUE(commands.wait_for(100, 10s));
    members.revoke_into("Pold_Service", vesk);
    ASSERT_TRUE(vesk_log.wait_for({"took over from guid prefix"}, 1, 20s));
    // A while on the new participant too.
    const uint32_t at_take_over = to_peer.sent();
    ASSERT_TRUE(commands.wait_for(at_take_over + 100, 10s));
    const uint32_t commands_sent = to_peer.stop();
    const uint32_t telemetry_sent = to_client.stop();

    ASSERT_TRUE(client->wait_for_acknowledgments("Command", 10s));
    ASSERT_TRUE(peer->wait_for_acknowledgments("Telemetry", 10s));
    EXPECT_TRUE(commands.wait_for(commands_sent, 10s));
    EXPECT_TRUE(own.wait_for(commands_sent, 10s));
    EXPECT_TRUE(telemetry.wait_for(telemetry_sent, 10s));
    EXPECT_EQ(numbers_in(commands.messages()), zero_to(commands_sent)) << "the peer's view of the client's commands";
    EXPECT_EQ(numbers_in(own.messages()), zero_to(commands_sent)) << "the client's view of its own commands";
    EXPECT_EQ(numbers_in(telemetry.messages()), zero_to(telemetry_sent)) << "the client's view of the peer's telemetry";
    const auto counts = client->subscription_counts("Telemetry");
    EXPECT_EQ(counts.delivered, telemetry_sent);
    EXPECT_EQ(counts.taken, counts.delivered + counts.dropped());
    EXPECT_EQ(counts.out_of_order, 0u);

    // The peer sees the client's new participant, and the old one gone.
    std::string prefix_after;
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(50ms))
    {
        prefix_after = prefix_of(peer->snapshot(), "Vesk_Service");
        if (prefix_after != prefix_before && prefix_after.find(" and ") == std::string::npos)
        {
            break;
        }
    }
    EXPECT_NE(prefix_after, prefix_before);
    EXPECT_EQ(prefix_after.find(" and "), std::string::npos) << prefix_after;
    EXPECT_TRUE(vesk_log.wait_for({"took over from guid prefix " + prefix_before}, 1, 0s))
        << "the log line names the participant taken over from";
}

std::size_t entries_in(const char* folder)
{
    std::error_code ignored;
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(folder, ignored), fs::directory_iterator()));
}

std::size_t threads_named(const std::string& name)
{
    std::size_t count = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task"))
    {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        count += comm == name ? 1 : 0;
    }
    return count;
}

// Each take-over meets the peer again at once (a participant of the client
// itself, once taken over from, is never a member that the next one waits
// for), and leaves no thread or descriptor behind.
TEST(LiveTakeOver, TakeOversOneAfterAnotherMeetThePeerAndLeaveNothingBehind)
{
    constexpr int take_overs = 10;
    const uint32_t domain = test_domain();
    Members members;
    const std::string vesk = members.folder_of("Vesk_Service", domain);
    const std::string zeta = members.folder_of("Zeta_Service", domain);
    security::Enrolment gone;
    gone.domain = domain;
    for (int i = 1; i <= take_overs; ++i)
    {
        security::enroll_member(members.keystore.dir(), "Gone_" + std::to_string(i), gone);
    }
    LogRecord log;
    auto client = member_client(domain, "Vesk_Service", vesk, log.function());
    auto peer = member_client(domain, "Zeta_Service", zeta, quiet);
    Inbox telemetry;
    client->create_sub("Telemetry", telemetry.callback(), "", {});
    peer->create_pub("Telemetry");
    ASSERT_TRUE(peer->wait_for_subscribers("Telemetry", 1, 20s));

    std::size_t threads_after_second = 0, descriptors_after_second = 0;
    for (int i = 1; i <= take_overs; ++i)
    {
        members.revoke_into("Gone_" + std::to_string(i), vesk);
        const std::string list = "with list number " + std::to_string(i) + " (" + std::to_string(i) + " revoked)";
        ASSERT_TRUE(log.wait_for({"took over from guid prefix", list}, 1, 20s)) << "take-over " << i;
        const auto line = log.lines_with({"took over from guid prefix", list});
        EXPECT_NE(line.front().find("1 member(s) authenticated again"), std::string::npos) << line.front();
        EXPECT_EQ(line.front().find("not met again"), std::string::npos) << line.front();
        // The peer's messages still come.
        const uint32_t number = static_cast<uint32_t>(i);
        peer->publish("Telemetry", "Zeta_Service", "Vesk_Service", "telemetry", const_cast<uint32_t*>(&number),
                      sizeof number, "", "");
        ASSERT_TRUE(telemetry.wait_for(static_cast<std::size_t>(i), 10s)) << "after take-over " << i;
        if (i == 2)
        {
            threads_after_second = entries_in("/proc/self/task");
            descriptors_after_second = entries_in("/proc/self/fd");
        }
    }
    EXPECT_EQ(entries_in("/proc/self/task"), threads_after_second);
    EXPECT_EQ(entries_in("/proc/self/fd"), descriptors_after_second);
    // One watch per client; the new participants' Fast DDS threads, started
    // on the client's watch, do not pass for it.
    EXPECT_EQ(threads_named("mx-crl-watch"), 2u);
    EXPECT_EQ(numbers_in(telemetry.messages()), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

// Where the member folder is handed over once (systemd's LoadCredential=),
// the list can lie elsewhere: MOXEL_REVOCATION_LIST names the file, which
// is then the one watched and taken, from its first copy on.
TEST(LiveTakeOver, AListThatMoxelRevocationListNamesIsTheOneTaken)
{
    const uint32_t domain = test_domain();
    Members members;
    const std::string vesk = members.folder_of("Vesk_Service", domain);
    members.keystore.enroll_full("Pold_Service", domain);
    members.keystore.enroll_full("Zeta_Service", domain);
    const std::string lists = members.keystore.dir() + "-lists";
    fs::create_directory(lists);
    const std::string list = lists + "/identity_crl.pem";
    LogRecord log;
    auto client = member_client(domain, "Vesk_Service", vesk, log.function(), list);

    members.revoke_into("Pold_Service", vesk);
    fs::copy_file(vesk + "/identity_crl.pem", list);
    ASSERT_TRUE(log.wait_for({"took over from guid prefix", "with list number 1 (1 revoked)"}, 1, 20s));
    // The member folder's list is not the one watched.
    members.revoke_into("Zeta_Service", vesk);
    fs::copy_file(vesk + "/identity_crl.pem", list, fs::copy_options::overwrite_existing);
    ASSERT_TRUE(log.wait_for({"took over from guid prefix", "with list number 2 (2 revoked)"}, 1, 20s));
    EXPECT_EQ(log.lines_with({"\"" + list + "\" is now list number "}).size(), 2u);
    EXPECT_TRUE(log.lines_with({"\"" + vesk + "/identity_crl.pem\" is now"}).empty());
}

/// A change to a member's list that no participant takes.
struct UntakenList
{
    const char* name;
    /// Puts the list into `folder`; `first_list` is the member's list
    /// before the one it took (number 1 of its keystore).
    void (*change)(Members& members, const std::string& folder, const std::string& first_list);
    const char* said;
};

void PrintTo(const UntakenList& list, std::ostream* out)
{
    *out << list.name;
}

class LiveTakeOverRefusal : public ::testing::TestWithParam<UntakenList>
{
};

TEST_P(LiveTakeOverRefusal, ChangesNothingAndSaysWhy)
{
    const UntakenList& c = GetParam();
    const uint32_t domain = test_domain();
    Members members;
    const std::string vesk = members.folder_of("Vesk_Service", domain);
    members.keystore.enroll_full("Pold_Service", domain);
    members.keystore.enroll_full("Zeta_Service", domain);
    // The member starts with list number 2 (Zeta_Service, then Pold_Service revoked).
    members.revoke_into("Zeta_Service", vesk);
    const std::string first_list = security::read_credential_file(vesk + "/identity_crl.pem");
    members.revoke_into("Pold_Service", vesk);
    LogRecord log;
    auto client = member_client(domain, "Vesk_Service", vesk, log.function());
    Inbox own;
    client->create_sub("Command", own.callback(), "", {});
    client->create_pub("Command");

    c.change(members, vesk, first_list);
    EXPECT_TRUE(log.wait_for({"moxel: warning: the revocation list \"" + vesk + "/identity_crl.pem\" ", c.said,
                              "; participant \"Vesk_Service\" (guid prefix "},
                             1, 10s))
        << ::testing::PrintToString(log.lines_with({"moxel: "}));
    EXPECT_TRUE(log.lines_with({"takes over"}).empty());
    // The participant it has goes on, with its list.
    EXPECT_EQ(log.lines_with({"goes on with revocation list number 2 (2 revoked)"}).size(), 1u);
    uint32_t one = 1;
    client->publish("Command", "Vesk_Service", "Vesk_Service", "command", &one, sizeof one, "", "");
    EXPECT_TRUE(own.wait_for(1, 10s));
}

INSTANTIATE_TEST_SUITE_P(
    Lists, LiveTakeOverRefusal,
    ::testing::Values(
        UntakenList{"OlderThanTheOneTaken",
                    [](Members&, const std::string& folder, const std::string& first_list) {
                        std::ofstream(folder + "/identity_crl.pem", std::ios::trunc) << first_list;
                    },
                    "is revocation list number 1 (1 revoked), older than number 2 (2 revoked) that this member "
                    "took before"},
        UntakenList{"OfAnotherIdentityCa",
                    [](Members&, const std::string& folder, const std::string&) {
                        Members others;
                        others.keystore.enroll_full("Pold_Service", 0);
                        fs::copy_file(security::revoke_member(others.keystore.dir(), "Pold_Service"),
                                      folder + "/identity_crl.pem", fs::copy_options::overwrite_existing);
                    },
                    // Every keystore's identity CA has the same subject: only the signature tells.
                    "is a revocation list whose signature does not verify against the identity CA"},
        UntakenList{"RevokingTheMemberItself",
                    [](Members& members, const std::string& folder, const std::string&) {
                        members.revoke_into("Vesk_Service", folder);
                    },
                    "is revoked: the identity CA's revocation list"},
        UntakenList{"Removed",
                    [](Members&, const std::string& folder, const std::string&) {
                        fs::remove(folder + "/identity_crl.pem");
                    },
                    "but its credentials name no list now"},
        UntakenList{"NotAList",
                    [](Members&, const std::string& folder, const std::string&) {
                        std::ofstream(folder + "/identity_crl.pem", std::ios::trunc) << "not a list\n";
                    },
                    "changed, and no participant takes it"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
