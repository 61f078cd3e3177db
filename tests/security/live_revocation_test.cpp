// A revocation that reaches running members: the real vesk_service, started
// before the revocation, and two members sending numbered commands every
// 100 ms, one of them revoked. Once the new list is in the service's member
// folder the service takes over with a new participant: the revoked member's
// commands stop within 10 s, and every one of the honest member's arrives
// once. In private network and mount namespaces (the service is on domain 0).
#include "BusTest.h"
#include "PrivateHost.h"
#include "SecureMembers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>

using namespace moxel_test;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

/// A numbered_sender process, and what it said it sent, and when.
struct NumberedSender
{
    NumberedSender(const std::string& name, const std::string& member, uint32_t count)
        : process({program_path("numbered_sender"), "--name", name, "--domain", "0", "--count", std::to_string(count),
                   "--interval-ms", "100"},
                  false, {security_env(member)})
    {
    }

    /// Takes in what it printed so far; true once its output ended.
    bool read_on()
    {
        while (auto line = process.read_line(std::chrono::milliseconds(0)))
        {
            if (line->rfind("sent ", 0) == 0)
            {
                sent[static_cast<uint32_t>(std::stoul(line->substr(5)))] = Clock::now();
            }
            else if (*line == "acknowledged" || *line == "unacknowledged")
            {
                ended = *line;
            }
        }
        return !ended.empty();
    }

    ChildProcess process;
    std::map<uint32_t, Clock::time_point> sent;
    std::string ended;
};

/// The service's reports of commands, by sender and number, with when each came.
struct ServiceReports
{
    void take(const std::string& line)
    {
        static const std::regex received("^Command received from (\\w+) to Vesk_Service$");
        static const std::regex data("^Data \\(4 bytes\\): ([0-9A-F]+), ([0-9A-F]+), ([0-9A-F]+), ([0-9A-F]+)$");
        std::smatch match;
        if (std::regex_match(line, match, received))
        {
            sender = match[1];
        }
        else if (!sender.empty() && std::regex_match(line, match, data))
        {
            uint32_t number = 0;
            for (int i = 1; i <= 4; ++i)
            {
                number = (number << 8) | static_cast<uint32_t>(std::stoul(match[i].str(), nullptr, 16));
            }
            ++counts[sender][number];
            arrivals[sender].push_back(Clock::now());
            sender.clear();
        }
    }

    std::size_t from(const std::string& name) const
    {
        const auto it = arrivals.find(name);
        return it == arrivals.end() ? 0 : it->second.size();
    }

    std::string sender;
    std::map<std::string, std::map<uint32_t, int>> counts;
    std::map<std::string, std::vector<Clock::time_point>> arrivals;
};

TEST(LiveRevocation, ARunningServiceRefusesTheRevokedMemberWithinTenSecondsAndTakesEachHonestCommandOnce)
{
    if (const std::string problem = enter_private_host(256u * 1024u * 1024u); !problem.empty())
    {
        GTEST_SKIP() << "the live revocation test is skipped: " << problem;
    }
    TempKeystore keystore;
    keystore.enroll("Vesk_Service",
                    {"--publish", "Command", "--publish", "Telemetry", "--subscribe", "Command", "--subscribe", "Telemetry"});
    keystore.enroll("Pold_Service", {"--publish", "Command"});
    keystore.enroll("Zeta_Service", {"--publish", "Command"});
    // Each member from a folder of its own, which the keystore's revocation
    // does not reach: the list comes to the service's when the test copies it.
    const auto own_copy = [&](const std::string& name) {
        const std::string folder = keystore.dir() + "-" + name;
        fs::copy(keystore.dir() + "/" + name, folder);
        return folder;
    };
    const std::string service_folder = own_copy("Vesk_Service");
    ChildProcess service({program_path("vesk_service")}, true, {security_env(service_folder)});
    ASSERT_TRUE(service.wait_for_line_containing("moxel: subscription to \"Telemetry\" created", 10s));

    constexpr uint32_t count = 200;  // 20 s
    NumberedSender revoked("Pold_Service", own_copy("Pold_Service"), count);
    NumberedSender honest("Zeta_Service", own_copy("Zeta_Service"), count);
    ServiceReports reports;
    std::optional<Clock::time_point> list_copied;
    std::vector<std::string> log;
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline)
    {
        const bool ended = revoked.read_on() & honest.read_on();
        if (auto line = service.read_line(20ms))
        {
            reports.take(*line);
            if (line->rfind("moxel: ", 0) == 0)
            {
                log.push_back(*line);
            }
        }
        else if (ended)
        {
            break;
        }
        // The list reaches the service's folder once both members are heard.
        if (!list_copied && reports.from("Pold_Service") >= 10 && reports.from("Zeta_Service") >= 10)
        {
            ASSERT_EQ(run_moxel({"security", "revoke", keystore.dir(), "Pold_Service"}).exit_code, 0);
            fs::copy_file(keystore.dir() + "/identity_crl.pem", service_folder + "/identity_crl.pem",
                          fs::copy_options::overwrite_existing);
            list_copied = Clock::now();
        }
    }
    ASSERT_TRUE(list_copied) << "the service did not hear both members: " << ::testing::PrintToString(log);
    EXPECT_EQ(honest.ended, "acknowledged");

    // The revoked member's commands stop within 10 s of the list, while it sends on.
    const auto& revoked_arrivals = reports.arrivals["Pold_Service"];
    const auto stop = revoked_arrivals.back() - *list_copied;
    EXPECT_LT(stop, 10s) << "the revoked member's last command came "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(stop).count()
                         << " ms after the list";
    ASSERT_FALSE(revoked.sent.empty());
    EXPECT_GT(revoked.sent.rbegin()->second, *list_copied + 10s) << "the revoked member stopped sending early";
    std::printf("the revoked member's last command came %lld ms after the list was copied\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(stop).count()));

    // Every command of the honest member, once.
    EXPECT_EQ(honest.sent.size(), count);
    std::vector<std::string> wrong;
    for (const auto& [number, when] : honest.sent)
    {
        const int times = reports.counts["Zeta_Service"][number];
        if (times != 1)
        {
            wrong.push_back(std::to_string(number) + " arrived " + std::to_string(times) + " times");
        }
    }
    EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
    EXPECT_EQ(reports.counts["Zeta_Service"].size(), honest.sent.size());

    EXPECT_TRUE(any_line_has(log, "took over from guid prefix")) << ::testing::PrintToString(log);
    EXPECT_TRUE(any_line_has(log, "refused: participant \"Pold_Service\"")) << ::testing::PrintToString(log);
    for (const auto& line : log)
    {
        if (line.find("took over") != std::string::npos || line.find("takes over") != std::string::npos)
        {
            std::printf("%s\n", line.c_str());
        }
    }
}

}  // namespace
