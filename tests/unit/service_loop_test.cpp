// The service's loop and stop against the recording stand-in of its bus
// client, with a notification socket of the test's own in place of systemd's.
#include "NotifySocket.h"
#include "RecordingMoxel.h"
#include "ServiceLoop.h"
#include "VeskS.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <unistd.h>

using moxel_test::NotifySocket;
using moxel_test::recording;
using namespace std::chrono_literals;

namespace {

// A pipe whose read end stands for the descriptor of the stop signals.
struct StopPipe
{
    int fds[2] = {-1, -1};
    StopPipe() { EXPECT_EQ(pipe(fds), 0); }
    ~StopPipe()
    {
        close(fds[0]);
        close(fds[1]);
    }
    void stop() { EXPECT_EQ(write(fds[1], "x", 1), 1); }
};

// Holds every publish until release().
class PublishGate
{
public:
    std::function<void()> hook()
    {
        return [this] {
            std::unique_lock<std::mutex> lock(mutex_);
            open_changed_.wait(lock, [this] { return open_; });
        };
    }
    void release()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        open_changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable open_changed_;
    bool open_ = false;
};

class ServiceLoop : public ::testing::Test
{
protected:
    void SetUp() override
    {
        moxel_test::reset_recording();
        VeskS_init(0, "Vesk_Service");
        setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("NOTIFY_SOCKET");
        unsetenv("WATCHDOG_USEC");
        VeskS_end();
    }

    void run_loop() { loop = std::thread([this] { VeskS_run(stop_pipe.fds[0], payload, "Pold_Service", 4); }); }

    uint8_t payload[4] = {0x55, 0xAA, 0x55, 0xAA};
    NotifySocket notify;
    StopPipe stop_pipe;
    std::thread loop;
};

TEST_F(ServiceLoop, ASendThatIsStuckStarvesTheWatchdogUntilItReturns)
{
    setenv("WATCHDOG_USEC", "200000", 1);
    PublishGate gate;
    recording().on_publish = gate.hook();
    run_loop();

    EXPECT_EQ(notify.next(5s), "READY=1");
    EXPECT_EQ(notify.next(1s), std::nullopt) << "fed for five watchdog timeouts while the first send is stuck";
    gate.release();
    EXPECT_EQ(notify.next(5s), "WATCHDOG=1");
    EXPECT_EQ(notify.next(5s), "WATCHDOG=1") << "fed again, at half the timeout";
    stop_pipe.stop();
    std::optional<std::string> last;
    while (auto state = notify.next(5s))
    {
        last = state;
        if (*state != "WATCHDOG=1")
        {
            break;
        }
    }
    EXPECT_EQ(last, "STOPPING=1");
    loop.join();
    ASSERT_EQ(recording().publishes.size(), 1u) << "one send at once, the next is 3 s away";
    EXPECT_EQ(recording().publishes[0].dest, "Pold_Service");
    EXPECT_EQ(recording().publishes[0].bytes, (std::vector<uint8_t>{0x55, 0xAA, 0x55, 0xAA}));
}

TEST_F(ServiceLoop, AStopThatIsThereFromTheStartComesAfterTheFirstSendWithoutAWatchdog)
{
    stop_pipe.stop();
    run_loop();
    loop.join();

    EXPECT_EQ(notify.next(1s), "READY=1");
    EXPECT_EQ(notify.next(1s), "STOPPING=1") << "no WATCHDOG=1 when systemd keeps no watchdog";
    EXPECT_EQ(recording().publishes.size(), 1u);
}

TEST_F(ServiceLoop, EndReleasesTheClientOnceAndThenDoesNothing)
{
    VeskS_end();
    EXPECT_EQ(VeskS_part, nullptr);
    EXPECT_EQ(recording().destructions, 1);
    VeskS_end();
    EXPECT_EQ(recording().destructions, 1);
}

}  // namespace
