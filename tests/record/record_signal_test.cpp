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
    // Far more lines than a pipe holds; the test reads none of them.
    const std::string file = write_recording(folder.file("many.mcap"), 5000);
    ChildProcess cat({program_path("moxel"), "cat", file});
    if (!wait_until([&] { return system_call_of(cat.pid()) == SYS_write; }, 10s))
    {
        GTEST_SKIP() << "/proc/" << cat.pid() << "/syscall does not show the write that holds cat";
    }
    cat.send_signal(SIGTERM);
    ASSERT_TRUE(wait_until([&] { return !signal_pending(cat.pid(), SIGTERM); }, 10s));
    EXPECT_FALSE(cat.wait_exit(0ms)) << "cat ended on the first signal although its write was held";
    cat.send_signal(SIGTERM);
    EXPECT_EQ(cat.wait_exit(10s), 128 + SIGTERM);
}

}  // namespace
