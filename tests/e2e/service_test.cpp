// The real vesk_service on domain 0, with this test process and `moxel echo` as its peers.
#include "BusPeer.h"
#include "BusTest.h"
#include "Moxel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>

using namespace moxel_test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t service_domain = 0;

TEST(Service, SendsItsCommandAtOnceAndEveryThreeSeconds)
{
    auto peer = start_echo(service_domain, "Command", {"--filter", "dest = 'Pold_Service'"});
    const auto started = Clock::now();
    ChildProcess service({program_path("vesk_service")});

    const std::string expected = echo_json("Command", "Vesk_Service", "Pold_Service", "command", "", "",
                                           {0x55, 0xAA, 0x55, 0xAA});
    std::vector<Clock::time_point> arrivals;
    while (arrivals.size() < 4 && Clock::now() - started < 10s)
    {
        auto line = peer->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(started + 10s - Clock::now()));
        if (!line)
        {
            break;
        }
        if (line->rfind("{", 0) == 0)
        {
            EXPECT_EQ(*line, expected);
            arrivals.push_back(Clock::now());
        }
    }
    ASSERT_EQ(arrivals.size(), 4u) << "commands received in the first 10 s";
    for (std::size_t i = 1; i < arrivals.size(); ++i)
    {
        // Sent at least 3 s apart; arrival adds a little jitter either way.
        EXPECT_GE(arrivals[i] - arrivals[i - 1], 2900ms) << "between commands " << i - 1 << " and " << i;
    }
    ASSERT_TRUE(service.wait_for_line_containing("moxel: participant \"Vesk_Service\" created on domain 0", 1s))
        << "the service's output carries the bus client's log lines";
}

// The reports in the service's output until the one whose data line is `last_data`.
std::vector<std::string> reports_until(ChildProcess& service, const std::string& last_data)
{
    std::vector<std::string> reports;
    std::vector<std::string> pending;
    while (auto line = service.read_line(20s))
    {
        if (line->find(" received from ") != std::string::npos)
        {
            pending = {*line};
            continue;
        }
        if (pending.empty())
        {
            continue;  // a log line
        }
        pending.push_back(*line);
        if (pending.size() == 3)
        {
            reports.push_back(pending[0] + "\n" + pending[1] + "\n" + pending[2] + "\n");
            pending.clear();
            if (reports.back().find(last_data) != std::string::npos)
            {
                return reports;
            }
        }
    }
    ADD_FAILURE() << "the report with " << last_data << " never came";
    return reports;
}

TEST(Service, ReportsExactlyTheMessagesAddressedToIt)
{
    auto service = start_vesk_service();
    auto peer = make_client(service_domain, "Pold_Service");
    peer->create_pub("Command");
    peer->create_pub("Telemetry");
    ASSERT_TRUE(peer->wait_for_subscribers("Command", 1, 10s));
    ASSERT_TRUE(peer->wait_for_subscribers("Telemetry", 1, 10s));

    uint8_t command[] = {0x55, 0xAA, 0x55, 0xAA};
    uint8_t telemetry[] = {0x00, 0x05, 0x0A, 0xFF};
    for (const char* dest : {"vesk_service", "Vesk_Service ", "Pold_Service", ""})
    {
        peer->publish("Command", "Pold_Service", dest, "command", command, 4, "", "");
        peer->publish("Telemetry", "Pold_Service", dest, "telemetry", telemetry, 4, "", "");
    }
    peer->publish("Command", "Pold_Service", "Vesk_Service", "command", command, 4, "", "");
    peer->publish("Telemetry", "Pold_Service", "Vesk_Service", "telemetry", telemetry, 4, "", "");
    uint8_t last = 0x42;
    peer->publish("Command", "Pold_Service", "Vesk_Service", "command", &last, 1, "", "");

    const auto reports = reports_until(*service, "Data (1 bytes): 42");
    const std::vector<std::string> expected_command = {
        "Command received from Pold_Service to Vesk_Service\nType: command\nData (4 bytes): 55, AA, 55, AA\n",
        "Command received from Pold_Service to Vesk_Service\nType: command\nData (1 bytes): 42\n"};
    const std::string expected_telemetry =
        "Telemetry received from Pold_Service to Vesk_Service\nType: telemetry\nData (4 bytes): 0, 5, A, FF\n";

    std::vector<std::string> commands;
    std::copy_if(reports.begin(), reports.end(), std::back_inserter(commands),
                 [](const std::string& r) { return r.rfind("Command", 0) == 0; });
    EXPECT_EQ(commands, expected_command);
    // Telemetry travels on its own topic, so it may come after the last command: wait for it.
    auto telemetry_reports = std::count(reports.begin(), reports.end(), expected_telemetry);
    if (telemetry_reports == 0)
    {
        const auto more = reports_until(*service, "Data (4 bytes): 0, 5, A, FF");
        telemetry_reports = std::count(more.begin(), more.end(), expected_telemetry);
    }
    EXPECT_EQ(telemetry_reports, 1);
    EXPECT_EQ(reports.size(), 2u + static_cast<std::size_t>(std::count(reports.begin(), reports.end(), expected_telemetry)))
        << "nothing but these reports; none for other addressees or the service's own commands";
}

TEST(Service, BurstOf10000CommandsGivesExactly10000Reports)
{
    constexpr uint32_t burst = 10000;
    auto service = start_vesk_service();
    auto peer = make_client(service_domain, "Pold_Service");
    peer->create_pub("Command");
    ASSERT_TRUE(peer->wait_for_subscribers("Command", 1, 10s));
    Background publisher([&] {
        for (uint32_t i = 0; i < burst; ++i)
        {
            uint8_t bytes[4] = {uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
            peer->publish("Command", "Pold_Service", "Vesk_Service", "command", bytes, 4, "", "");
        }
    });
    char last[64];
    std::snprintf(last, sizeof last, "Data (4 bytes): %X, %X, %X, %X", (burst - 1) >> 24 & 0xFF,
                  (burst - 1) >> 16 & 0xFF, (burst - 1) >> 8 & 0xFF, (burst - 1) & 0xFF);
    const auto reports = reports_until(*service, last);
    EXPECT_EQ(publisher.finish(), "");

    const std::regex well_formed(
        "Command received from Pold_Service to Vesk_Service\nType: command\n"
        "Data \\(4 bytes\\): ([0-9A-F]{1,2}), ([0-9A-F]{1,2}), ([0-9A-F]{1,2}), ([0-9A-F]{1,2})\n");
    std::map<uint32_t, int> seen;
    for (const auto& report : reports)
    {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(report, match, well_formed)) << report;
        uint32_t value = 0;
        for (int i = 1; i <= 4; ++i)
        {
            value = value << 8 | static_cast<uint32_t>(std::stoul(match[i], nullptr, 16));
        }
        ++seen[value];
    }
    EXPECT_EQ(reports.size(), burst);
    EXPECT_EQ(seen.size(), burst) << "distinct commands reported";
    EXPECT_EQ(seen.begin()->first, 0u);
    EXPECT_EQ(seen.rbegin()->first, burst - 1);
}

TEST(Service, ListShowsTheServiceWithItsWritersAndReadersOnBothTopics)
{
    auto service = start_vesk_service();
    const ToolRun run = run_moxel({"list", "--duration", "2", "--domain", std::to_string(service_domain)});
    ASSERT_EQ(run.exit_code, 0);

    // Each heading line with the indented lines under it.
    std::map<std::string, std::vector<std::string>> sections;
    std::string heading;
    for (const auto& line : run.lines)
    {
        if (line.rfind("  ", 0) == 0)
        {
            sections[heading].push_back(line);
        }
        else if (line.rfind("moxel", 0) != 0)
        {
            heading = line.rfind("participants on domain", 0) == 0 ? "participants" : line;
        }
    }
    auto has_line = [&](const std::string& section, const std::string& pattern) {
        const std::regex expression(pattern);
        const auto& lines = sections[section];
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return std::regex_match(line, expression); });
    };
    const std::string prefix = " +[0-9a-f]{2}(\\.[0-9a-f]{2}){11}";
    EXPECT_TRUE(has_line("participants", "  Vesk_Service" + prefix)) << ::testing::PrintToString(run.lines);
    for (const std::string topic : {"Command", "Telemetry"})
    {
        const std::string section = "topic \"" + topic + "\" [moxel::BusMessage]";
        EXPECT_TRUE(has_line(section, "  writer  Vesk_Service" + prefix)) << topic;
        EXPECT_TRUE(has_line(section, "  reader  Vesk_Service" + prefix)) << topic;
    }
}

}  // namespace
