#include "ServiceLoop.h"

#include "SystemdNotify.h"
#include "VeskS.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds command_period{3};

// True once `stop_fd` is readable, false when `deadline` came first. A signal
// that interrupts the wait (one the service leaves to its default action)
// resumes it for the time that remains.
bool stop_comes_before(int stop_fd, Clock::time_point deadline)
{
    for (;;)
    {
        const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
        // Rounded up: a wake-up just short of the deadline would only wait again.
        const auto timeout = std::chrono::ceil<std::chrono::milliseconds>(left);
        pollfd watched{stop_fd, POLLIN, 0};
        const int ready = poll(&watched, 1, static_cast<int>(timeout.count()));
        if (ready > 0)
        {
            return true;
        }
        if (ready == 0 && Clock::now() >= deadline)
        {
            return false;
        }
        if (ready < 0 && errno != EINTR)
        {
            throw std::system_error(errno, std::generic_category(), "the service's loop cannot wait for its stop");
        }
    }
}

}  // namespace

void VeskS_run(int stop_fd, uint8_t* payload, const std::string& dest, uint16_t length)
{
    const auto feed_period = watchdog_feed_period();
    const bool watched = feed_period > std::chrono::microseconds::zero();
    notify_systemd("READY=1");

    auto next_command = Clock::now();
    auto next_feed = next_command;
    for (;;)
    {
        if (Clock::now() >= next_command)
        {
            VeskS_command_Pub(payload, dest, length);
            next_command = Clock::now() + command_period;
        }
        // After the send, never beside it on another thread: the watchdog
        // goes hungry exactly when the loop is stuck.
        if (watched && Clock::now() >= next_feed)
        {
            notify_systemd("WATCHDOG=1");
            next_feed = Clock::now() + feed_period;
        }
        const auto wake = watched ? std::min(next_command, next_feed) : next_command;
        if (stop_comes_before(stop_fd, wake))
        {
            break;
        }
    }
    notify_systemd("STOPPING=1");
}
