#pragma once

#include <cstdint>
#include <string>

/// The service's life on the bus after VeskS_init: sends `length` bytes of
/// `payload` to `dest` on "Command" at once and 3 s after each send, until
/// `stop_fd` turns readable (the descriptor of VeskS_take_stop_signals).
///
/// Tells systemd READY=1 first, as the client's readers and writers exist
/// by then; WATCHDOG=1 at half the watchdog's timeout, from this loop only,
/// so that a loop stuck in a publish stops feeding it and systemd restarts
/// the service; STOPPING=1 on the way out. A send that is under way when
/// the stop comes is finished first. What the bus client throws is passed on.
void VeskS_run(int stop_fd, uint8_t* payload, const std::string& dest, uint16_t length);
