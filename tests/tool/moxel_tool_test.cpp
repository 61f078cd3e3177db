// The moxel command-line tool, each command as its own process over real Fast DDS on loopback.
#include "BusPeer.h"
#include "BusTest.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

using namespace moxel_test;

namespace {

std::size_t json_lines_in(const std::vector<std::string>& lines)
{
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) { return line.rfind("{", 0) == 0; });
}

TEST(MoxelTool, BadInputExitsWithUsageNamingTheFaultAndSendsNothing)
{
    const uint32_t domain_id = test_domain();
    const std::string domain = std::to_string(domain_id);
    const std::string empty_file = ::testing::TempDir() + "moxel_tool_test_empty";
    std::ofstream(empty_file).close();
    // Everything a bad send would put on the bus reaches this listener first.
    auto echo = start_echo(domain_id, "Command", {"--count", "1"});

    struct Case
    {
        std::vector<std::string> args;
        std::string fault;
    };
    const std::vector<Case> cases = {
        {{"send", "Command", "--dest", "X", "--data", "5AA", "--domain", domain}, "\"5AA\" is not hex"},
        {{"send", "Command", "--dest", "X", "--data", "ZZ", "--domain", domain}, "\"ZZ\" is not hex"},
        {{"send", "Command", "--dest", "X", "--data-file", "/nonexistent/payload", "--domain", domain},
         "cannot read the data file \"/nonexistent/payload\""},
        {{"send", "Command", "--dest", "X", "--data", "00", "--data-file", empty_file, "--domain", domain},
         "excludes"},
        {{"send", "Command", "--data", "00", "--domain", domain}, "--dest is required"},
        {{"send", "Command", "--dest", "X", "--count", "many", "--domain", domain}, "--count"},
        {{"send", "Command", "--dest", "X", "--interval", "-0.5", "--domain", domain},
         "-0.5 is not a number of seconds >= 0"},
        {{"echo", "Command", "--filter", "dest = = 'X'", "--domain", domain}, "dest = = 'X'"},
        {{"echo", "Command", "--format", "xml", "--domain", domain}, "xml"},
        {{"stats", "Command", "--filter", "dest =", "--domain", domain}, "dest ="},
        {{"list", "--seconds", "-1", "--domain", domain}, "-1 is not a positive number of seconds"},
        {{"echo", "Command", "--timeout", "0", "--domain", domain}, "0 is not a positive number of seconds"},
        {{"publish", "Command"}, "subcommand"},
    };
    for (const auto& c : cases)
    {
        const ToolRun run = run_moxel(c.args);
        EXPECT_EQ(run.exit_code, 2) << c.args[0] << " " << c.fault;
        EXPECT_TRUE(run.printed(c.fault)) << "no line names \"" << c.fault << "\"";
    }

    ASSERT_EQ(run_send(domain_id, {"Command", "--source", "Pold_Service", "--dest", "Vesk_Service", "--type", "status",
                                   "--aux1", "first", "--aux2", "second", "--data", "00ff10"}),
              0);
    EXPECT_EQ(next_json_line(*echo, 20s),
              echo_json("Command", "Pold_Service", "Vesk_Service", "status", "first", "second", {0x00, 0xFF, 0x10}));
    EXPECT_EQ(echo->wait_exit(10s), 0);
}

TEST(MoxelTool, EchoExitCodeTellsWhetherItGotTheCountItWasGiven)
{
    const uint32_t domain = test_domain();
    struct Case
    {
        std::vector<std::string> args;
        bool interrupt;
        int exit_code;
    };
    const std::vector<Case> cases = {
        {{"--count", "2"}, false, 0},
        {{"--count", "3", "--timeout", "2"}, false, 1},
        {{"--timeout", "2"}, false, 0},
        {{"--count", "3"}, true, 0},
    };
    for (const auto& c : cases)
    {
        auto echo = start_echo(domain, "Telemetry", c.args);
        ASSERT_EQ(run_send(domain, {"Telemetry", "--dest", "Vesk_Service", "--count", "2"}), 0);
        for (int i = 0; i < 2; ++i)
        {
            ASSERT_TRUE(next_json_line(*echo, 20s)) << "message " << i;
        }
        if (c.interrupt)
        {
            echo->send_signal(SIGINT);
        }
        EXPECT_EQ(echo->wait_exit(20s), c.exit_code) << ::testing::PrintToString(c.args);
        EXPECT_TRUE(echo->wait_for_line_containing("moxel echo: 2 message(s) on \"Telemetry\"", 1s));
    }
}

TEST(MoxelTool, SendExitsOnlyOnceEveryMessageIsAcknowledged)
{
    const uint32_t domain = test_domain();
    constexpr int count = 1000;
    auto echo = start_echo(domain, "Command", {"--count", std::to_string(count)});
    Background sender([domain] {
        const int code =
            run_send(domain, {"Command", "--dest", "Vesk_Service", "--data", "0102", "--count", std::to_string(count)});
        if (code != 0)
        {
            throw std::runtime_error("moxel send exited with " + std::to_string(code));
        }
    });
    const std::string expected = echo_json("Command", "moxel", "Vesk_Service", "command", "", "", {0x01, 0x02});
    for (int i = 0; i < count; ++i)
    {
        ASSERT_EQ(next_json_line(*echo, 20s), expected) << "message " << i;
    }
    EXPECT_EQ(sender.finish(), "");
    EXPECT_EQ(echo->wait_exit(10s), 0);
    EXPECT_EQ(json_lines_in(echo->lines()), std::size_t(count));
}

TEST(MoxelTool, StatsCountsMessagesAndPayloadBytesUntilInterrupted)
{
    const uint32_t domain = test_domain();
    ChildProcess stats({program_path("moxel"), "stats", "Command", "--filter", "dest = 'Vesk_Service'", "--domain",
                        std::to_string(domain), "--verbose"},
                       true);
    ASSERT_TRUE(stats.wait_for_line_containing("moxel: subscription to \"Command\" created", 10s));
    ASSERT_EQ(run_send(domain, {"Command", "--dest", "Vesk_Service", "--data", "010203", "--count", "50"}), 0);
    ASSERT_EQ(run_send(domain, {"Command", "--dest", "Pold_Service", "--data", "01", "--count", "5"}), 0);
    ASSERT_TRUE(stats.wait_for_line_containing("(total 50 messages, 150 bytes)", 10s));
    stats.send_signal(SIGINT);
    EXPECT_TRUE(stats.wait_for_line_containing("Command: 50 messages, 150 bytes in", 10s));
    EXPECT_EQ(stats.wait_exit(10s), 0);
}

}  // namespace
