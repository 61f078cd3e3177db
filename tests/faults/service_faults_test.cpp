// The real vesk_service when its peers or the service itself are killed, and
// with many members on one host; domain 0, over real Fast DDS on loopback.
#include "BusPeer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace moxel_test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t service_domain = 0;
// The service sends a command every 3 s, so a peer it matched gets one
// within a cycle; the bound only catches a service that stopped sending (a
// host at a load of 400 delayed sends and deliveries past 4.5 s, in every
// round). The rhythm itself is checked on the arrivals below.
constexpr auto within_cycles = 20s;

const std::string command_line =
    echo_json("Command", "Vesk_Service", "Pold_Service", "command", "", "", {0x55, 0xAA, 0x55, 0xAA});

std::unique_ptr<ChildProcess> start_command_peer(const std::vector<std::string>& extra = {})
{
    std::vector<std::string> args{"--filter", "dest = 'Pold_Service'"};
    args.insert(args.end(), extra.begin(), extra.end());
    return start_echo(service_domain, "Command", args);
}

// A peer's first command from `service`, once they have found each other
// (discovery takes what it takes on the host).
std::optional<std::string> first_command(ChildProcess& peer, ChildProcess& service, std::size_t from_line = 0)
{
    return json_line_once_matched(peer, from_line, service, within_cycles);
}

// Fast DDS segments in /dev/shm whose owner is gone: nobody holds the lock
// on their "_el" file.
std::vector<std::string> orphaned_segments()
{
    std::vector<std::string> orphans;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error))
    {
        const std::string name = entry.path().filename().string();
        if (name.rfind("fastrtps_", 0) != 0 || name.size() != 25 || name.find("port") != std::string::npos)
        {
            continue;
        }
        const int fd = open((entry.path().string() + "_el").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0)
        {
            orphans.push_back(name);
        }
        if (fd >= 0)
        {
            close(fd);
        }
    }
    return orphans;
}

// What `process` printed last, with what it has printed and the test has not
// read yet (for a second at most): why a peer got nothing from it.
std::string last_lines(ChildProcess& process, std::size_t count = 40)
{
    const auto deadline = Clock::now() + 1s;
    while (Clock::now() < deadline && process.read_line(100ms))
    {
    }
    const auto& lines = process.lines();
    std::string text;
    for (std::size_t i = lines.size() - std::min(lines.size(), count); i < lines.size(); ++i)
    {
        text += "\n  " + lines[i];
    }
    return text;
}

TEST(ServiceFaults, PeersKilledAndRestartedGetCommandsAgainAndLeaveNoSharedMemoryBehind)
{
    auto service = start_vesk_service();
    for (int round = 0; round < 10; ++round)
    {
        auto peer = start_command_peer();
        const auto command = first_command(*peer, *service);
        EXPECT_EQ(command, command_line) << "peer " << round << "; vesk_service's last lines:" << last_lines(*service);
        peer->send_signal(SIGKILL);
        ASSERT_TRUE(peer->wait_exit(5s));
    }
    ASSERT_FALSE(service->wait_exit(0ms)) << "vesk_service ended";

    // The rhythm holds; and this peer, started once the killed ones' files
    // are old enough to be taken for leftovers, removes them.
    std::this_thread::sleep_for(5500ms);
    auto peer = start_command_peer();
    std::vector<Clock::time_point> arrivals;
    // The first one or two may be retained for late joiners (the one of the
    // last second, and one published after the peer subscribed but before
    // its slow discovery matched); the last two are fresh.
    while (arrivals.size() < 4)
    {
        const auto line = arrivals.empty() ? first_command(*peer, *service) : next_json_line(*peer, within_cycles);
        ASSERT_EQ(line, command_line) << "command " << arrivals.size()
                                      << " after the kills; vesk_service's last lines:" << last_lines(*service);
        arrivals.push_back(Clock::now());
    }
    EXPECT_GE(arrivals[3] - arrivals[2], 2900ms);
    EXPECT_LE(arrivals[3] - arrivals[2], 4000ms);
    peer.reset();  // a clean exit: it waits for its removals
    EXPECT_EQ(orphaned_segments(), std::vector<std::string>{}) << "shared memory of killed peers piles up";
}

// A member killed while its receive thread handles a message (held here in
// a latency-mode callback; on a loaded host any member may be caught so)
// looks alive to the service's shared-memory transport, which keeps writing
// into the old file of its receive port: the next members on that port
// number matched the service and got no command (every peer after it in a
// CI run of the test above).
TEST(ServiceFaults, PeersAfterOneKilledWhileReceivingGetCommands)
{
    auto service = start_vesk_service();
    ChildProcess held({program_path("held_receiver"), std::to_string(service_domain), "Command"});
    ASSERT_TRUE(held.wait_for_line_containing("held", discovery_bound)) << "held_receiver got no command";
    held.send_signal(SIGKILL);
    ASSERT_TRUE(held.wait_exit(5s));
    for (int round = 0; round < 2; ++round)
    {
        auto peer = start_command_peer();
        const auto command = first_command(*peer, *service);
        EXPECT_EQ(command, command_line) << "peer " << round << " after the held one; vesk_service's last lines:"
                                         << last_lines(*service) << "\npeer's last lines:" << last_lines(*peer);
        peer->send_signal(SIGKILL);
        ASSERT_TRUE(peer->wait_exit(5s));
    }
}

TEST(ServiceFaults, KilledServiceStartsAgainAndItsPeersGetCommands)
{
    auto peer = start_command_peer();
    for (int start = 0; start < 3; ++start)
    {
        // Started at once after the kill: its predecessor's ports and files are still there.
        const std::size_t from_line = peer->lines().size();
        ChildProcess service({program_path("vesk_service")});
        EXPECT_EQ(first_command(*peer, service, from_line), command_line) << "start " << start;
        service.send_signal(SIGKILL);
        ASSERT_TRUE(service.wait_exit(5s));
    }
}

TEST(ServiceFaults, ThirtyTwoMembersFindEachOtherAndEveryPeerGetsCommands)
{
    constexpr std::size_t peers_count = 31;
    auto service = start_vesk_service();
    std::vector<std::unique_ptr<ChildProcess>> peers;
    for (std::size_t i = 0; i < peers_count; ++i)
    {
        peers.push_back(start_command_peer({"--name", "peer-" + std::to_string(i)}));
    }
    for (std::size_t i = 0; i < peers_count; ++i)
    {
        EXPECT_EQ(first_command(*peers[i], *service), command_line) << "peer " << i;
    }
    // Every one of them, as a newcomer sees the domain.
    const ToolRun list = run_moxel({"list", "--duration", "3", "--domain", std::to_string(service_domain)});
    ASSERT_EQ(list.exit_code, 0);
    EXPECT_TRUE(list.printed("participants on domain 0: " + std::to_string(peers_count + 1)))
        << ::testing::PrintToString(list.lines);
}

}  // namespace
