#pragma once

#include <memory>

namespace moxel::detail {

/// Work that a receive thread does once Fast DDS has finished with the
/// datagram it brought in, when the thread holds none of Fast DDS's locks.
/// The latency mode delivers there: Fast DDS calls a reader's listener with
/// the reader's lock held, and a callback that published under that lock
/// could meet a writer of the same process holding its own lock while it
/// waits for the reader's. Per thread, no locks.
class AfterDatagram
{
public:
    class Task
    {
    public:
        virtual ~Task() = default;
        virtual void run() = 0;
    };

    /// Marks the calling thread as handling one datagram while it lives; at
    /// its end, the tasks deferred meanwhile run, in the order they came.
    class Scope
    {
    public:
        Scope();
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
    };

    /// Whether the calling thread is inside a Scope (a receive thread with a datagram).
    static bool inside();
    /// Runs `task` at the end of the calling thread's Scope, once however
    /// often it is deferred before then. Only inside a Scope.
    static void defer(std::shared_ptr<Task> task);
};

}  // namespace moxel::detail
