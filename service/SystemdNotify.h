#pragma once

#include <chrono>

/// Tells systemd `state` ("READY=1", "WATCHDOG=1", "STOPPING=1") on the
/// socket that it names in NOTIFY_SOCKET; does nothing when the service was
/// started without one.
void notify_systemd(const char* state);

/// How often the service's loop feeds systemd's watchdog: half of the
/// timeout systemd gives in WATCHDOG_USEC, or zero when no watchdog watches
/// this process.
std::chrono::microseconds watchdog_feed_period();
