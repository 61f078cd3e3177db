// With the default governance, what a member sends never appears in clear
// on the wire or in shared memory; with authentication and access control
// only, it does (the capture sees what there is to see). In a private
// network and mount namespace: a raw packet socket on its loopback, and its
// own /dev/shm.
#include "BusTest.h"
#include "PrivateHost.h"
#include "SecureMembers.h"

#include "moxel/Text.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace moxel_test;

namespace {

const std::string payload_marker = "payload-marker-3f9c71";
const std::string source_marker = "source-marker-b82d04";

/// Every frame on the loopback while it lives, searched for the markers.
class LoopbackCapture
{
public:
    LoopbackCapture()
    {
        fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
        if (fd_ < 0)
        {
            return;
        }
        sockaddr_ll address{};
        address.sll_family = AF_PACKET;
        address.sll_protocol = htons(ETH_P_ALL);
        address.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
        timeval timeout{0, 100000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        {
            close(fd_);
            fd_ = -1;
            return;
        }
        thread_ = std::thread([this] {
            std::string frame(65536, '\0');
            while (!stopping_)
            {
                const ssize_t n = recv(fd_, frame.data(), frame.size(), 0);
                if (n <= 0)
                {
                    continue;
                }
                ++frames_;
                const std::string_view bytes(frame.data(), static_cast<std::size_t>(n));
                payload_seen_ = payload_seen_ || bytes.find(payload_marker) != std::string_view::npos;
                source_seen_ = source_seen_ || bytes.find(source_marker) != std::string_view::npos;
            }
        });
    }

    ~LoopbackCapture() { stop(); }

    bool open() const { return fd_ >= 0; }

    void stop()
    {
        stopping_ = true;
        if (thread_.joinable())
        {
            thread_.join();
        }
        if (fd_ >= 0)
        {
            close(fd_);
            fd_ = -1;
        }
    }

    std::atomic<uint64_t> frames_{0};
    std::atomic<bool> payload_seen_{false}, source_seen_{false};

private:
    int fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Whether any file in /dev/shm holds `marker`.
bool shared_memory_holds(const std::string& marker)
{
    DIR* folder = opendir("/dev/shm");
    if (folder == nullptr)
    {
        return false;
    }
    bool found = false;
    while (const dirent* entry = readdir(folder))
    {
        if (entry->d_type != DT_REG)
        {
            continue;
        }
        std::ifstream file(std::string("/dev/shm/") + entry->d_name, std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        found = found || content.find(marker) != std::string::npos;
    }
    closedir(folder);
    return found;
}

struct WireCase
{
    const char* name;
    bool encrypted;
    bool udp_only;
};

void PrintTo(const WireCase& wire, std::ostream* out)
{
    *out << wire.name;
}

class SecureWire : public ::testing::TestWithParam<WireCase>
{
};

TEST_P(SecureWire, MarkersInPayloadAndSourceAreInClearOnlyWithoutEncryption)
{
    const WireCase& wire = GetParam();
    if (const std::string problem = enter_private_host(64u * 1024u * 1024u); !problem.empty())
    {
        GTEST_SKIP() << "the on-the-wire test is skipped: " << problem;
    }
    LoopbackCapture capture;
    if (!capture.open())
    {
        GTEST_SKIP() << "the on-the-wire test is skipped: no raw packet socket here";
    }
    const uint32_t domain = test_domain();
    std::optional<moxel::detail::security::GovernanceRules> rules;
    if (!wire.encrypted)
    {
        rules = moxel::detail::security::access_control_only_governance();
    }
    TempKeystore keystore(rules);
    std::vector<std::string> env{security_env(keystore.enroll_full("Vesk_Service", domain))};
    const std::string sender = keystore.enroll_full("Pold_Service", domain);
    // Shared memory only where a profile asks for it: the secure host-local default has none.
    const std::string profile = write_loopback_profile(keystore.dir(), !wire.udp_only);
    env.push_back("FASTRTPS_DEFAULT_PROFILES_FILE=" + profile);
    setenv("FASTRTPS_DEFAULT_PROFILES_FILE", profile.c_str(), 1);
    auto echo = start_echo_with(domain, "Command", env, {"--name", "Vesk_Service"});
    ASSERT_TRUE(echo);

    // The sender is this process, so that its segment (where shared memory
    // carries the message) is still there to be searched.
    setenv("MOXEL_SECURITY_DIR", sender.c_str(), 1);
    auto client = make_client(domain, "Pold_Service");
    client->create_pub("Command");
    ASSERT_TRUE(client->wait_for_subscribers("Command", 1, 10s));
    std::string payload = payload_marker;
    client->publish("Command", source_marker, "Vesk_Service", "command", payload.data(), payload.size(), "", "");
    ASSERT_TRUE(client->wait_for_acknowledgments("Command", 10s));
    const auto line = next_json_line(*echo, 10s);
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(moxel::text::to_hex(std::vector<uint8_t>(payload.begin(), payload.end()))), std::string::npos);
    capture.stop();

    EXPECT_GT(capture.frames_.load(), 0u) << "the capture saw the discovery traffic";
    if (wire.udp_only)
    {
        EXPECT_EQ(capture.payload_seen_.load(), !wire.encrypted) << "payload marker in a datagram";
        EXPECT_EQ(capture.source_seen_.load(), !wire.encrypted) << "source marker in a datagram";
    }
    else
    {
        EXPECT_FALSE(capture.payload_seen_.load()) << "shared memory carried the message, not UDP";
        EXPECT_EQ(shared_memory_holds(payload_marker), !wire.encrypted) << "payload marker in /dev/shm";
        // A clear buffer's first bytes (where `source` is) may be reused by
        // later traffic, so only its absence is asserted.
        if (wire.encrypted)
        {
            EXPECT_FALSE(shared_memory_holds(source_marker)) << "source marker in /dev/shm";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SecureWire,
                         ::testing::Values(WireCase{"EncryptedUdp", true, true},
                                           WireCase{"EncryptedSharedMemory", true, false},
                                           WireCase{"AccessControlOnlyUdp", false, true},
                                           WireCase{"AccessControlOnlySharedMemory", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
