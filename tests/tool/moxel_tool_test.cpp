// The moxel command-line tool, each command as its own process over real Fast DDS on loopback.
#include "BusPeer.h"
#include "BusTest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <deque>
#include <fstream>
#include <set>
#include <thread>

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
    const std::string not_xml = ::testing::TempDir() + "moxel_tool_test_not_xml.xml";
    std::ofstream(not_xml) << "<profiles><participant>";
    // Everything a bad send would put on the bus reaches this listener first.
    auto echo = start_echo(domain_id, "Command", {"--count", "1"});

    struct Case
    {
        std::vector<std::string> args;
        std::string fault;
        // Found before the bus client starts: the fault is all that is printed.
        bool one_line = true;
        std::vector<std::string> env = {};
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
        // Counts that wrapped to huge numbers and flooded the bus.
        {{"send", "Command", "--dest", "X", "--count", "-1", "--domain", domain},
         "--count: -1 is not a whole number from 1 to 1000000000"},
        {{"send", "Command", "--dest", "X", "--count", "18446744073709551616", "--domain", domain},
         "18446744073709551616 is not a whole number"},
        {{"send", "Command", "--dest", "X", "--count", "0", "--domain", domain}, "0 is not a whole number from 1"},
        {{"echo", "Command", "--count", "-1", "--domain", domain}, "-1 is not a whole number"},
        {{"send", "", "--dest", "X", "--domain", domain}, "the topic name is empty"},
        {{"send", "Command", "--dest", "X", "--interval", "-0.5", "--domain", domain},
         "-0.5 is not a number of seconds >= 0"},
        // Domains whose ports do not exist, before or after the command, or from the environment.
        {{"send", "Command", "--dest", "X", "--domain", "233"}, "233 is beyond the DDS domains"},
        {{"--domain", "300", "list"}, "300 is beyond the DDS domains a participant can join (0 to 232)"},
        {{"list"}, "999 is beyond the DDS domains a participant can join (0 to 232), from MOXEL_DOMAIN", true,
         {"MOXEL_DOMAIN=999"}},
        // What is no number at all is not "beyond" anything.
        {{"send", "Command", "--dest", "X", "--domain", "abc"},
         "--domain: abc is not a domain id (a whole number from 0 to 232) (see moxel send --help)"},
        {{"list", "--domain", "-1"}, "-1 is not a domain id"},
        {{"list"}, "abc is not a domain id (a whole number from 0 to 232), from MOXEL_DOMAIN", true,
         {"MOXEL_DOMAIN=abc"}},
        // Mistyped options, named with the one meant, after the command or before it.
        {{"send", "Command", "--dest", "X", "--domian", domain},
         "unknown option '--domian' for 'moxel send' (did you mean '--domain'?)"},
        {{"list", "--qso", "--domain", domain}, "unknown option '--qso' for 'moxel list' (did you mean '--qos'?)"},
        {{"echo", "Command", "--cuont=2", "--domain", domain},
         "unknown option '--cuont' for 'moxel echo' (did you mean '--count'?)"},
        {{"list", "-domain", domain}, "unknown option '-domain' for 'moxel list' (did you mean '--domain'?)"},
        {{"list", "-V"}, "unknown option '-V' for 'moxel list' (did you mean '-v'?)"},
        {{"--domian", domain, "list"}, "unknown option '--domian' for 'moxel' (did you mean '--domain'?)"},
        {{"--verbose", "list"},
         "unknown option '--verbose' for 'moxel' (it goes after the command: 'moxel COMMAND --verbose')"},
        {{"security", "init", "keys", "--frobnicate"},
         "unknown option '--frobnicate' for 'moxel security init' (see moxel security init --help)"},
        {{"send", "Command", "--dest", "X", "--expect", "0", "--domain", domain},
         "--expect: 0 is not a whole number from 1"},
        {{"send", "Command", "--dest", "X", "--settle", "5", "--domain", domain},
         "--settle 5 s is not shorter than --duration 5 s"},
        // A profile the user named and that cannot be used is not quietly replaced.
        {{"list", "--domain", domain}, "FASTRTPS_DEFAULT_PROFILES_FILE names \"/nonexistent/profile.xml\", which cannot be read",
         true, {"FASTRTPS_DEFAULT_PROFILES_FILE=/nonexistent/profile.xml"}},
        {{"list", "--domain", domain}, "which is not an XML document", true, {"FASTRTPS_DEFAULT_PROFILES_FILE=" + not_xml}},
        {{"echo", "Command", "--filter", "dest = = 'X'", "--domain", domain}, "dest = = 'X'", false},
        {{"echo", "Command", "--format", "xml", "--domain", domain}, "xml"},
        {{"echo", "Command", "--once", "--count", "2", "--domain", domain}, "excludes"},
        {{"echo", "--domain", domain}, "give one topic, or --all for every topic", false},
        {{"echo", "Command", "--all", "--domain", domain}, "give one topic, or --all for every topic", false},
        {{"stats", "Command", "--filter", "dest =", "--domain", domain}, "dest =", false},
        {{"list", "--duration", "-1", "--domain", domain}, "-1 is not a positive number of seconds"},
        // The older names of --duration are named as given.
        {{"list", "--seconds", "-1", "--domain", domain}, "moxel: --seconds: -1 is not a positive number of seconds"},
        {{"echo", "Command", "--timeout", "0", "--domain", domain}, "moxel: --timeout: 0 is not a positive number"},
        {{"send", "Command", "--dest", "X", "--wait-match", "0", "--domain", domain}, "moxel: --wait-match: 0 is not"},
        {{"info", "--domain", domain}, "topic is required"},
        {{"ecoh", "Command"}, "unknown command 'ecoh' (did you mean 'echo'?)"},
        {{"--domain", domain, "lsit"}, "unknown command 'lsit' (did you mean 'list'?)"},
        {{"security", "innit", "keys"}, "unknown command 'security innit' (did you mean 'security init'?)"},
        {{"publish", "Command"}, "unknown command 'publish' (commands: 'echo', 'send'"},
        {{}, "a command is missing after 'moxel' (one of 'echo', 'send', 'list', 'stats', 'info', 'record', 'play', 'cat', 'snapshot', 'bridge' or 'security')"},
    };
    for (const auto& c : cases)
    {
        const ToolRun run = run_moxel(c.args, c.env);
        const std::string what = ::testing::PrintToString(c.args);
        EXPECT_EQ(run.exit_code, 2) << what;
        EXPECT_TRUE(run.printed(c.fault)) << what << ": no line names \"" << c.fault << "\"";
        if (c.one_line)
        {
            EXPECT_EQ(run.lines.size(), 1u) << what << ": " << ::testing::PrintToString(run.lines);
        }
    }

    ASSERT_EQ(run_send(domain_id, {"Command", "--source", "Pold_Service", "--dest", "Vesk_Service", "--type", "status",
                                   "--aux1", "first", "--aux2", "second", "--data", "00ff10"}),
              0);
    EXPECT_EQ(next_json_line(*echo, 20s),
              echo_json("Command", "Pold_Service", "Vesk_Service", "status", "first", "second", {0x00, 0xFF, 0x10}));
    EXPECT_EQ(echo->wait_exit(10s), 0);
}

TEST(MoxelTool, EveryCommandsHelpHasAnExampleAndTheExitCodes)
{
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{}, {"echo"}, {"send"}, {"list"}, {"stats"}, {"info"}, {"security", "init"},
          {"security", "enroll"}, {"security", "check"}})
    {
        std::vector<std::string> args = command;
        args.push_back("--help");
        const ToolRun run = run_moxel(args);
        EXPECT_EQ(run.exit_code, 0) << ::testing::PrintToString(command);
        EXPECT_TRUE(run.printed("Exit codes: 0 done as asked")) << ::testing::PrintToString(command);
        EXPECT_TRUE(command.empty() || run.printed("Example:")) << ::testing::PrintToString(command);
    }
    const ToolRun version = run_moxel({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    ASSERT_EQ(version.lines.size(), 1u);
    EXPECT_NE(version.lines[0].find('.'), std::string::npos) << version.lines[0];
}

TEST(MoxelTool, SendSaysWhetherAnyMatchedSubscriptionsFilterTakesTheMessage)
{
    const uint32_t domain = test_domain();
    auto for_vesk = start_echo(domain, "Command", {"--filter", "dest = 'Vesk_Service'"});
    auto for_pold = start_echo(domain, "Command", {"--filter", "dest = %0", "--param", "'Pold_Service'"});
    struct Case
    {
        std::string dest;
        int exit_code;
        std::string said;
    };
    const std::vector<Case> cases = {
        // Both, though the send could have begun at the first match: it waits for discovery to settle.
        {"Vesk_Service", 0,
         "1 message(s) sent on \"Command\" to 2 subscriptions on 2 participants, all acknowledged; taken by the "
         "filters of 1 of 2 matched subscriptions"},
        {"Pold_Service", 0, "taken by the filters of 1 of 2 matched subscriptions"},
        // DDS acknowledges what a reader's filter then drops: the sender says so.
        {"vesk_service", 3,
         "2 subscriptions on \"Command\" matched; none of their filters (dest = %0 with %0 = 'Pold_Service'; dest = "
         "'Vesk_Service') accepts dest 'vesk_service'"},
    };
    for (const auto& c : cases)
    {
        const ToolRun run = run_moxel({"send", "Command", "--dest", c.dest, "--domain", std::to_string(domain)});
        EXPECT_EQ(run.exit_code, c.exit_code) << c.dest;
        EXPECT_TRUE(run.printed(c.said)) << c.dest << ": " << ::testing::PrintToString(run.lines);
    }
    for_pold.reset();
    const ToolRun one = run_moxel({"send", "Command", "--dest", "Pold_Service", "--domain", std::to_string(domain)});
    EXPECT_EQ(one.exit_code, 3);
    EXPECT_TRUE(one.printed("1 subscription on \"Command\" matched; its filter dest = 'Vesk_Service' does not accept "
                            "dest 'Pold_Service'"))
        << ::testing::PrintToString(one.lines);
}

// The last line of `process` that contains `text`, once one came; "" if none did in time.
std::string line_containing(ChildProcess& process, const std::string& text, std::chrono::milliseconds timeout)
{
    return process.wait_for_line_containing(text, timeout) ? process.lines().back() : std::string();
}

// Members that keep appearing, each a moment after the send matched the one
// before: discovery brings news within every settle window, so the send
// waits for the last and names them all.
TEST(MoxelTool, SendWaitsUntilDiscoveryHasSettledAndSaysWhomItReached)
{
    const uint32_t domain = test_domain();
    ChildProcess send({program_path("moxel"), "send", "Command", "--dest", "Vesk_Service", "--data", "51", "--settle",
                       "4", "--duration", "60", "--domain", std::to_string(domain), "--verbose"},
                      true);
    // The members come more than 1.5 s apart, the last more than 4 s after the
    // first: a window counted from the first match would miss it.
    constexpr auto spacing = 1500ms;
    std::vector<std::unique_ptr<ChildProcess>> echoes;
    for (int i = 0; i < 3; ++i)
    {
        const std::string name = "member-" + std::to_string(i);
        echoes.push_back(start_echo(domain, "Command", {"--name", name}));
        ASSERT_TRUE(send.wait_for_line_containing("of participant \"" + name + "\"", 20s))
            << "the send did not match " << name << ": " << ::testing::PrintToString(send.lines());
        std::this_thread::sleep_for(spacing);
    }
    // One participant, two subscriptions.
    Inbox inbox;
    auto last = make_client(domain, "member-3");
    last->create_sub("Command", inbox.callback(), "", {});
    last->create_sub("Command", inbox.callback(), "", {});

    const std::string said = line_containing(send, "message(s) sent on", 60s);
    EXPECT_NE(said.find("1 message(s) sent on \"Command\" to 5 subscriptions on 4 participants, all acknowledged"),
              std::string::npos)
        << said;
    EXPECT_EQ(send.wait_exit(10s), 0);
    for (auto& echo : echoes)
    {
        EXPECT_EQ(next_json_line(*echo, 10s), echo_json("Command", "moxel", "Vesk_Service", "command", "", "", {0x51}));
    }
    EXPECT_TRUE(inbox.wait_for(2, 10s));
}

// A send whose --duration ends while members still appear sends to those it
// found, and says so: it does not call them all.
TEST(MoxelTool, SendSaysWhenDiscoveryHadNotSettled)
{
    const uint32_t domain = test_domain();
    auto first = start_echo(domain, "Command", {"--name", "member-0"});
    ChildProcess send({program_path("moxel"), "send", "Command", "--dest", "Vesk_Service", "--settle", "3",
                       "--duration", "4", "--domain", std::to_string(domain), "--verbose"},
                      true);
    ASSERT_TRUE(send.wait_for_line_containing("of participant \"member-0\"", 20s));
    // Matched more than a second after the first: within 4 s there is no quiet 3 s.
    std::this_thread::sleep_for(1500ms);
    auto second = start_echo(domain, "Command", {"--name", "member-1"});
    EXPECT_NE(line_containing(send, "warning: discovery was still finding members when --duration 4 s ran out; "
                                    "sending to the ",
                              20s),
              "");
    const std::string said = line_containing(send, "message(s) sent on", 20s);
    EXPECT_NE(said.find("(discovery had not settled), acknowledged by each"), std::string::npos) << said;
    EXPECT_EQ(said.find("all acknowledged"), std::string::npos) << said;
    EXPECT_EQ(send.wait_exit(10s), 0);
}

// Members that come and go with other topics (one-shot senders, say) bring
// no subscription on Command: a send there settles among them.
TEST(MoxelTool, SendIsNotHeldByMembersOfOtherTopics)
{
    const uint32_t domain = test_domain();
    auto echo = start_echo(domain, "Command");
    std::atomic<bool> done{false};
    Background churn([&] {
        // A new participant every 0.3 s, more often than the 1 s window;
        // each stays for three of them.
        std::deque<std::unique_ptr<Moxel>> senders;
        for (int i = 0; i < 100 && !done; ++i)
        {
            senders.push_back(make_client(domain, "churn-" + std::to_string(i)));
            senders.back()->create_pub("Telemetry");
            if (senders.size() > 3)
            {
                senders.pop_front();
            }
            std::this_thread::sleep_for(300ms);
        }
    });
    const ToolRun run = run_moxel(
        {"send", "Command", "--dest", "Vesk_Service", "--duration", "15", "--domain", std::to_string(domain)});
    done = true;
    EXPECT_EQ(churn.finish(), "");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(run.printed("to 1 subscription on 1 participant, all acknowledged"))
        << ::testing::PrintToString(run.lines);
    EXPECT_FALSE(run.printed("still finding members")) << ::testing::PrintToString(run.lines);
}

TEST(MoxelTool, SendEndsAtCtrlCWhileWaitingForSubscriptions)
{
    const uint32_t domain = test_domain();
    ChildProcess send({program_path("moxel"), "send", "Command", "--dest", "Vesk_Service", "--duration", "60",
                       "--domain", std::to_string(domain), "--verbose"},
                      true);
    ASSERT_TRUE(send.wait_for_line_containing("moxel: publisher on \"Command\" created", 10s));
    send.send_signal(SIGINT);
    EXPECT_TRUE(send.wait_for_line_containing(
        "moxel send: ended before sending, with 0 subscriptions on 0 participants matched; nothing was sent", 5s));
    EXPECT_EQ(send.wait_exit(5s), 0);
}

TEST(MoxelTool, SendWithExpectSendsNothingUntilThatManySubscriptionsMatched)
{
    const uint32_t domain = test_domain();
    auto first = start_echo(domain, "Command");
    auto second = start_echo(domain, "Command");
    struct Case
    {
        std::vector<std::string> args;
        int exit_code;
        std::string said;
    };
    const std::vector<Case> cases = {
        {{"--expect", "3", "--duration", "3", "--data", "0BAD"}, 1,
         "only 2 of the 3 expected subscriptions on \"Command\" matched within 3 s (on 2 participants); nothing was "
         "sent"},
        {{"--expect", "2", "--data", "600D"}, 0, "to 2 subscriptions on 2 participants, all acknowledged"},
    };
    for (const auto& c : cases)
    {
        std::vector<std::string> args = {"send", "Command", "--dest", "Vesk_Service", "--domain",
                                         std::to_string(domain)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun run = run_moxel(args);
        EXPECT_EQ(run.exit_code, c.exit_code) << ::testing::PrintToString(c.args);
        EXPECT_TRUE(run.printed(c.said)) << ::testing::PrintToString(run.lines);
    }
    // The first message either member got is the second send's.
    for (auto* echo : {first.get(), second.get()})
    {
        EXPECT_EQ(next_json_line(*echo, 10s),
                  echo_json("Command", "moxel", "Vesk_Service", "command", "", "", {0x60, 0x0D}));
    }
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
        {{"--count", "3", "--duration", "2"}, false, 1},
        {{"--count", "3", "--timeout", "2"}, false, 1},
        {{"--duration", "2"}, false, 0},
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
    // Acknowledged, but the stats subscription's filter does not take it: exit code 3.
    ASSERT_EQ(run_send(domain, {"Command", "--dest", "Pold_Service", "--data", "01", "--count", "5"}), 3);
    ASSERT_TRUE(stats.wait_for_line_containing("(total 50 messages, 150 bytes)", 10s));
    const auto window = std::find_if(stats.lines().begin(), stats.lines().end(), [](const std::string& line) {
        return line.find("msg/s") != std::string::npos && line.find("(total 50 messages") != std::string::npos;
    });
    ASSERT_NE(window, stats.lines().end());
    EXPECT_NE(window->find("; interval min "), std::string::npos) << *window;
    EXPECT_NE(window->find(" std dev "), std::string::npos) << *window;
    // From the senders' time stamps, on this host's clock: never negative, never seconds.
    const auto latency = window->find("; latency p50 ");
    ASSERT_NE(latency, std::string::npos) << *window;
    const double p50_ms = std::stod(window->substr(latency + 14));
    EXPECT_GE(p50_ms, 0.0) << *window;
    EXPECT_LT(p50_ms, 1000.0) << *window;
    stats.send_signal(SIGINT);
    EXPECT_TRUE(stats.wait_for_line_containing("Command: 50 messages, 150 bytes in", 10s));
    EXPECT_TRUE(stats.wait_for_line_containing("Command: taken 50, delivered 50, pending 0, dropped 0", 10s));
    EXPECT_EQ(stats.wait_exit(10s), 0);
}

TEST(MoxelTool, EchoEndsAsSoonAsStdoutFailsOrItsReaderHasGone)
{
    const uint32_t domain = test_domain();
    const std::string moxel = program_path("moxel");
    const std::vector<std::string> echo_args = {"echo", "Telemetry", "--domain", std::to_string(domain), "--verbose"};
    struct Case
    {
        std::string shell;  // runs "$@", the echo
        std::string said;
    };
    const std::vector<Case> cases = {
        {"set -o pipefail; \"$@\" 2>&1 >/dev/full", "ended: cannot write to stdout: No space left on device"},
        // head quits after one line; no second message ever comes to find that out by writing.
        {"set -o pipefail; \"$@\" 2> >(cat >&2) | head -n 1 >/dev/null", "ended: stdout was closed by its reader"},
    };
    for (const auto& c : cases)
    {
        std::vector<std::string> argv = {"/bin/bash", "-c", c.shell, "bash", moxel};
        argv.insert(argv.end(), echo_args.begin(), echo_args.end());
        ChildProcess echo(argv, true);
        ASSERT_TRUE(echo.wait_for_line_containing("moxel: subscription to \"Telemetry\" created", 10s)) << c.said;
        ASSERT_EQ(run_send(domain, {"Telemetry", "--dest", "Vesk_Service"}), 0);
        EXPECT_TRUE(echo.wait_for_line_containing(c.said, 10s)) << c.said;
        EXPECT_EQ(echo.wait_exit(10s), 1) << c.said;
    }
}

TEST(MoxelTool, EchoAllNamesEachTopicAndEchoOnceEndsAtTheFirstMessage)
{
    const uint32_t domain = test_domain();
    auto publisher = make_client(domain, "tool-test-publisher");
    publisher->create_pub("Command");
    publisher->create_pub("Telemetry");
    // --all subscribes to topics as it discovers them; the publisher's are durable.
    auto all = std::make_unique<ChildProcess>(std::vector<std::string>{program_path("moxel"), "echo", "--all", "--count",
                                                                       "2", "--format", "json", "--domain",
                                                                       std::to_string(domain)});
    auto once = start_echo(domain, "Telemetry", {"--once"});
    uint8_t byte = 7;
    publisher->publish("Command", "tool-test", "Vesk_Service", "command", &byte, 1, "", "");
    publisher->publish("Telemetry", "tool-test", "Vesk_Service", "telemetry", &byte, 1, "", "");
    std::set<std::string> lines;
    for (int i = 0; i < 2; ++i)
    {
        const auto line = next_json_line(*all, 20s);
        ASSERT_TRUE(line) << "message " << i;
        lines.insert(*line);
    }
    EXPECT_EQ(lines, (std::set<std::string>{echo_json("Command", "tool-test", "Vesk_Service", "command", "", "", {7}),
                                            echo_json("Telemetry", "tool-test", "Vesk_Service", "telemetry", "", "",
                                                      {7})}));
    EXPECT_EQ(all->wait_exit(10s), 0);
    EXPECT_TRUE(next_json_line(*once, 20s));
    EXPECT_EQ(once->wait_exit(10s), 0);
}

TEST(MoxelTool, AMisspeltTopicIsNamedWithTheTopicsThatAreClose)
{
    const uint32_t domain = test_domain();
    auto publisher = make_client(domain, "tool-test-publisher");
    publisher->create_pub("Command");
    const ToolRun echo = run_moxel({"echo", "command", "--duration", "4", "--domain", std::to_string(domain)});
    EXPECT_EQ(echo.exit_code, 0);
    EXPECT_TRUE(echo.printed("no member has topic \"command\" yet; did you mean 'Command'?"))
        << ::testing::PrintToString(echo.lines);
    const ToolRun send =
        run_moxel({"send", "command", "--dest", "X", "--duration", "2", "--domain", std::to_string(domain)});
    EXPECT_EQ(send.exit_code, 1);
    EXPECT_TRUE(send.printed("no subscription on \"command\" matched within 2 s (no member has it; did you mean "
                             "'Command'?); nothing was sent"))
        << ::testing::PrintToString(send.lines);
    const ToolRun info = run_moxel({"info", "Comand", "--domain", std::to_string(domain)});
    EXPECT_EQ(info.exit_code, 1);
    EXPECT_TRUE(info.printed("no member has topic \"Comand\" on domain " + std::to_string(domain) +
                             " (did you mean 'Command'?)"))
        << ::testing::PrintToString(info.lines);
}

TEST(MoxelTool, ListAndInfoShowFiltersAndQosAsTextOrJson)
{
    const uint32_t domain = test_domain();
    auto echo = start_echo(domain, "Command", {"--filter", "dest = 'Vesk_Service'"});
    const std::string d = std::to_string(domain);
    struct Case
    {
        std::vector<std::string> args;
        std::vector<std::string> said;
    };
    const std::vector<Case> cases = {
        {{"list", "--domain", d}, {"participants on domain " + d + ": 1", "topic \"Command\" [moxel::BusMessage]"}},
        {{"list", "--qos", "--domain", d}, {"reliable, transient-local, keep-all,1000, filter dest = 'Vesk_Service'"}},
        {{"list", "--format", "json", "--domain", d},
         {"{\"domain\":" + d + ",\"members\":[{\"name\":\"moxel-echo\"", "\"filter_expression\":\"dest = 'Vesk_Service'\""}},
        {{"info", "Command", "--domain", d}, {"reader  moxel-echo", "filter dest = 'Vesk_Service'"}},
        {{"info", "Command", "--format", "json", "--domain", d},
         {"{\"topic\":\"Command\",\"type\":\"moxel::BusMessage\",\"writers\":[],\"readers\":[{"}},
    };
    for (const auto& c : cases)
    {
        const ToolRun run = run_moxel(c.args);
        EXPECT_EQ(run.exit_code, 0) << ::testing::PrintToString(c.args);
        for (const auto& text : c.said)
        {
            EXPECT_TRUE(run.printed(text)) << ::testing::PrintToString(c.args) << " did not print " << text << ": "
                                           << ::testing::PrintToString(run.lines);
        }
    }
}

}  // namespace
