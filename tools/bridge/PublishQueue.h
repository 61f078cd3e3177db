#pragma once

#include "BusClient.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace moxel::bridge {

/// The bridge's publisher of what its clients sent: a bounded queue that a
/// thread of its own (mx-bridge-pub) publishes from, so that the server's
/// thread, which pushes, never waits on a writer that has no room
/// (BusClient::publish may wait). Bounded in messages and in bytes: when
/// the bus is behind, what is beyond is refused, for the client to be told.
/// A message the bus refuses is said through `warn`, and the rest go on.
///
/// Threads: push() from any thread; stop() and the destructor from the
/// owner's. `warn` is called on the publisher's thread.
class PublishQueue
{
public:
    /// Starts the publisher's thread; `bus` must outlive the queue.
    PublishQueue(base::BusClient& bus, std::function<void(const std::string&)> warn);
    /// Calls stop().
    ~PublishQueue();

    PublishQueue(const PublishQueue&) = delete;
    PublishQueue& operator=(const PublishQueue&) = delete;

    /// Queues `message` (moved from); false when it was refused: the queue
    /// holds its most already, or it is stopped.
    bool push(base::Message&& message);

    /// Ends the publisher's thread; what is still queued is not published.
    void stop();

    /// The most messages queued at once; one message always goes, however
    /// large, and more only within `max_bytes` in all.
    static constexpr std::size_t max_messages = 1000;
    static constexpr std::size_t max_bytes = 16u * 1024u * 1024u;

private:
    void run();

    base::BusClient& bus_;
    const std::function<void(const std::string&)> warn_;
    std::mutex mutex_;  // guards what follows
    std::condition_variable changed_;
    std::deque<base::Message> queue_;
    std::size_t bytes_ = 0;
    bool closed_ = false;
    std::thread thread_;
};

}  // namespace moxel::bridge
