// The calls of one client's threads into Python (its message callbacks and
// its log): counted while they run, and refused once the garbage collector
// ends the client (nothing may reach it any more) or Python exits. Thread-safe.
#pragma once

#include "CallGuard.h"

#include <condition_variable>
#include <mutex>

namespace moxel_python {

class CallbackGate
{
public:
    /// Whether a call into Python may begin now; when true, leave() follows.
    bool enter();
    void leave();

    /// No call begins from now on.
    void refuse();

    /// Waits until no call runs or `deadline` passed; whether none runs.
    bool wait_for_calls(Clock::time_point deadline);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int running_ = 0;
    bool refused_ = false;
};

/// enter() and leave() around one call into Python.
class CallbackEntry
{
public:
    explicit CallbackEntry(CallbackGate& gate) : gate_(gate), entered_(gate.enter()) {}
    ~CallbackEntry()
    {
        if (entered_)
        {
            gate_.leave();
        }
    }
    CallbackEntry(const CallbackEntry&) = delete;
    CallbackEntry& operator=(const CallbackEntry&) = delete;

    explicit operator bool() const { return entered_; }

private:
    CallbackGate& gate_;
    bool entered_;
};

}  // namespace moxel_python
