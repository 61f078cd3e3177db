// No command of the tool ignores Ctrl-C or SIGTERM: info, cat and play end
// on the first signal in the middle of a long read, and a second signal ends
// a command that is held in a call that does not return (a write to a pipe
// that no one reads), by that signal.
#include "BusPeer.h"
#include "BusTest.h"
#include "NamespaceHost.h"
#include "ProcessState.h"
#include "RecordingFiles.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <csignal>
#include <functional>
#include <memory>

using namespace moxel_test;

namespace {

TEST(RecordSignals, ALongReadEndsOnTheFirstSignal)
{
    moxel::harness::PrivateFolder folder;
    // 64 GiB of holes: reading it through takes minutes.
    const std::string file = write_long_sparse_recording(folder.file("long.mcap"), 1000);
    for (const char* command : {"info", "cat", "play"})
    {
        for (const int signal : {SIGINT, SIGTERM})
        {
            SCOPED_TRACE(std::string(command) + " " + strsignal(signal));
            std::vector<std::string> argv{program_path("moxel"), command, file};
            if (std::string(command) != "cat")
            {
                argv.insert(argv.end(), {"--domain", std::to_string(test_domain())});
            }
            ChildProcess reader(argv, true);
            ASSERT_TRUE(wait_until([&] { return blocks_stop_signals(reader.pid()); }, 10s));
            reader.send_signal(signal);
            EXPECT_EQ(reader.wait_exit(20s), 0);
            if (std::string(command) != "cat")
            {
                EXPECT_TRUE(reader.wait_for_line_containing("stopped", 5s));
            }
        }
    }
}

TEST(RecordSignals, ASecondSignalEndsACommandHeldInAWrite)
{
    moxel::harness::PrivateFolder folder;
    const uint32_t domain = test_domain();
    // Far more lines than a pipe holds; the test reads none of them.
    const std::string file = write_recording(folder.file("many.mcap"), 5000);
    // Three messages of 32 KiB print some 200 KiB of hex, more than a pipe holds:
    // echo's delivery thread is held in its write while the command waits,
    // asking whether it is done, in its main thread.
    const std::string payload(64 * 1024, 'A');
    struct Case
    {
        std::string command;
        std::function<std::unique_ptr<ChildProcess>()> start;
    };
    const std::vector<Case> cases = {
        {"cat", [&] { return std::make_unique<ChildProcess>(std::vector<std::string>{program_path("moxel"), "cat", file}); }},
        {"echo",
         [&] {
             auto echo = start_echo(domain, "Telemetry");
             EXPECT_EQ(run_send(domain, {"Telemetry", "--dest", "Vesk_Service", "--count", "3", "--data", payload}), 0);
             return echo;
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.command);
        const auto held = c.start();
        if (!wait_until([&] { return some_thread_in(held->pid(), SYS_write); }, 10s))
        {
            GTEST_SKIP() << "/proc/" << held->pid() << "/task/*/syscall does not show the write that holds it";
        }
        held->send_signal(SIGTERM);
        ASSERT_TRUE(wait_until([&] { return !signal_pending(held->pid(), SIGTERM); }, 10s));
        EXPECT_FALSE(held->wait_exit(0ms)) << "it ended on the first signal although its write was held";
        held->send_signal(SIGTERM);
        EXPECT_EQ(held->wait_exit(10s), 128 + SIGTERM);
    }
}

}  // namespace
