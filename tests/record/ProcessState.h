#pragma once

// What /proc tells of a test's child process, for waits that follow its
// progress: whether it has taken over its stop signals, whether a signal
// sent to it is still pending, and which system call holds it or one of its
// threads. (The wait
// itself: wait_until in BusTest.h.)

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>

namespace moxel_test {

/// Whether the process blocks SIGINT and SIGTERM in its main thread (the
/// tool then takes them on a thread of its own).
bool blocks_stop_signals(pid_t pid);

/// Whether `signal` waits to be taken by the process.
bool signal_pending(pid_t pid, int signal);

/// The system call its main thread is held in; nullopt while it runs.
std::optional<long> system_call_of(pid_t pid);

/// Whether one of its threads (the main one, a delivery thread) is held in
/// system call `call`.
bool some_thread_in(pid_t pid, long call);

}  // namespace moxel_test
