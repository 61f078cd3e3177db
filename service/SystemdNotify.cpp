#include "SystemdNotify.h"

#include <cstdint>

#include <systemd/sd-daemon.h>

void notify_systemd(const char* state)
{
    // A notification that is lost changes nothing in what the service does:
    // systemd acts on its own timeouts (start-up, watchdog, stop) instead.
    (void)sd_notify(0, state);
}

std::chrono::microseconds watchdog_feed_period()
{
    uint64_t timeout_us = 0;
    // Also false when WATCHDOG_PID names another process.
    if (sd_watchdog_enabled(0, &timeout_us) <= 0)
    {
        return std::chrono::microseconds::zero();
    }
    return std::chrono::microseconds(timeout_us / 2);
}
