// The real vesk_service's life on a host: its command line, its stop on
// SIGTERM and SIGINT, and what it tells systemd, through a notification
// socket of the test's own. In private network and mount namespaces, so
// that /dev/shm holds only what these tests' members make.
#include "BusPeer.h"
#include "BusTest.h"
#include "NotifySocket.h"
#include "PrivateHost.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>

using namespace moxel_test;

namespace {

constexpr uint32_t service_domain = 0;
// What a terminal or systemd waits for a clean stop.
constexpr auto stop_bound = 2s;

std::vector<std::string> shared_memory_files()
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm"))
    {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// Every line the service printed, once its output has ended.
std::vector<std::string> all_output(ChildProcess& service)
{
    while (service.read_line(5s))
    {
    }
    return service.lines();
}

bool has_line_containing(const std::vector<std::string>& lines, const std::string& text)
{
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

class ServiceLife : public ::testing::Test
{
protected:
    void SetUp() override
    {
        static const std::string problem = enter_private_host(256u * 1024u * 1024u);
        if (!problem.empty())
        {
            GTEST_SKIP() << "the service's life is tested in private namespaces: " << problem;
        }
    }

    // A vesk_service reporting to `notify`, once it said READY=1.
    static std::unique_ptr<ChildProcess> start_notifying(NotifySocket& notify,
                                                         const std::vector<std::string>& extra_env = {})
    {
        std::vector<std::string> env{notify.environment()};
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        auto service = std::make_unique<ChildProcess>(std::vector<std::string>{program_path("vesk_service")}, true, env);
        EXPECT_EQ(notify.next(10s), "READY=1");
        return service;
    }
};

struct StopCase
{
    const char* name;
    int signal;
};

void PrintTo(const StopCase& c, std::ostream* out)
{
    *out << c.name;
}

class StopSignal : public ServiceLife, public ::testing::WithParamInterface<StopCase>
{
};

TEST_P(StopSignal, EachStartAndStopLeavesTheBusAndRemovesItsFiles)
{
    ASSERT_EQ(shared_memory_files(), std::vector<std::string>{});
    for (int cycle = 1; cycle <= 3; ++cycle)
    {
        NotifySocket notify;
        auto service = start_notifying(notify);
        EXPECT_FALSE(shared_memory_files().empty()) << "the running service's segment and ports, cycle " << cycle;
        service->send_signal(GetParam().signal);
        EXPECT_EQ(service->wait_exit(stop_bound), 0) << "cycle " << cycle;
        EXPECT_EQ(notify.next(1s), "STOPPING=1");
        EXPECT_TRUE(has_line_containing(all_output(*service), "moxel: participant \"Vesk_Service\" is closing"));
        EXPECT_EQ(shared_memory_files(), std::vector<std::string>{}) << "after cycle " << cycle;
    }
}

INSTANTIATE_TEST_SUITE_P(TermAndInt, StopSignal,
                         ::testing::Values(StopCase{"SIGTERM", SIGTERM}, StopCase{"SIGINT", SIGINT}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceLife, WorkUnderWayWhenTheSignalComesIsFinished)
{
    auto peer = make_client(service_domain, "Pold_Service");
    Inbox commands;
    peer->create_sub("Command", commands.callback(), "dest = 'Pold_Service'", {});
    peer->create_pub("Command");

    // At READY=1 its first command is under way (it waits for discovery to settle).
    {
        NotifySocket notify;
        auto service = start_notifying(notify);
        service->send_signal(SIGTERM);
        EXPECT_EQ(service->wait_exit(stop_bound), 0);
        EXPECT_TRUE(commands.wait_for(1, 5s)) << "the service's command under way at SIGTERM reached its reader";
    }

    // A command it has taken but may not have reported yet is reported.
    NotifySocket notify;
    auto service = start_notifying(notify);
    ASSERT_TRUE(peer->wait_for_subscribers("Command", 1, 10s));
    uint8_t last = 0x42;
    peer->publish("Command", "Pold_Service", "Vesk_Service", "command", &last, 1, "", "");
    ASSERT_TRUE(peer->wait_for_acknowledgments("Command", 10s));
    service->send_signal(SIGTERM);
    EXPECT_EQ(service->wait_exit(stop_bound), 0);
    EXPECT_TRUE(has_line_containing(all_output(*service), "Data (1 bytes): 42"));
}

TEST_F(ServiceLife, TellsSystemdWhenReadyFeedsTheWatchdogAndSaysWhenStopping)
{
    NotifySocket notify;
    auto service = start_notifying(notify, {"WATCHDOG_USEC=2000000"});
    // Each feed comes within the timeout of the one before, as systemd
    // requires (it comes at half of it).
    for (int feed = 1; feed <= 3; ++feed)
    {
        EXPECT_EQ(notify.next(2s), "WATCHDOG=1") << "feed " << feed;
    }
    service->send_signal(SIGTERM);
    std::optional<std::string> state = notify.next(2s);
    while (state == "WATCHDOG=1")
    {
        state = notify.next(2s);
    }
    EXPECT_EQ(state, "STOPPING=1");
    EXPECT_EQ(service->wait_exit(stop_bound), 0);
    EXPECT_EQ(notify.next(100ms), std::nullopt) << "nothing after STOPPING=1";
}

TEST_F(ServiceLife, AnInterruptIgnoredAtStartStaysIgnored)
{
    // As a shell starts a background job of a script: Ctrl-C at the
    // terminal is for the script, not the job.
    NotifySocket notify;
    ChildProcess service({"/bin/sh", "-c", "trap '' INT; exec \"$0\"", program_path("vesk_service")}, true,
                         {notify.environment()});
    ASSERT_EQ(notify.next(10s), "READY=1");
    service.send_signal(SIGINT);
    EXPECT_EQ(service.wait_exit(1s), std::nullopt) << "SIGINT ended the service it was ignored for";
    service.send_signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(stop_bound), 0);
}

struct ArgumentCase
{
    const char* name;
    std::vector<std::string> arguments;
    int exit_code;
    std::string output;  // a regular expression for all it printed, stdout and stderr
};

void PrintTo(const ArgumentCase& c, std::ostream* out)
{
    *out << c.name;
}

class Arguments : public ServiceLife, public ::testing::WithParamInterface<ArgumentCase>
{
};

TEST_P(Arguments, AreAnsweredOrRefusedWithoutJoiningTheBus)
{
    const ArgumentCase& c = GetParam();
    std::vector<std::string> argv{program_path("vesk_service")};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const ToolRun run = run_program(argv, 5s);

    EXPECT_EQ(run.exit_code, c.exit_code);
    std::string output;
    for (const auto& line : run.lines)
    {
        output += line + "\n";
    }
    EXPECT_TRUE(std::regex_match(output, std::regex(c.output))) << output;
    EXPECT_FALSE(has_line_containing(run.lines, "moxel:")) << "the bus client said something: it was made";
    EXPECT_EQ(shared_memory_files(), std::vector<std::string>{});
}

std::string refusal_of(const std::string& argument)
{
    return "vesk_service: unexpected argument \"" + argument + "\": it takes --help or --version alone, or nothing\n";
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, Arguments,
    ::testing::Values(
        ArgumentCase{"Help", {"--help"}, 0, "Usage: vesk_service \\[--help \\| --version\\]\n(.*\n)+"},
        ArgumentCase{"Version", {"--version"}, 0, "vesk_service [0-9]+\\.[0-9]+\\.[0-9]+\n"},
        ArgumentCase{"Unknown", {"--domain"}, 2, refusal_of("--domain")},
        ArgumentCase{"ShortHelp", {"-h"}, 2, refusal_of("-h")},
        ArgumentCase{"Positional", {"7"}, 2, refusal_of("7")},
        ArgumentCase{"HelpAndMore", {"--help", "--version"}, 2, refusal_of("--version")},
        ArgumentCase{"ControlBytes", {"\x1b[2J"}, 2, refusal_of("\\\\x1B\\[2J")}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
