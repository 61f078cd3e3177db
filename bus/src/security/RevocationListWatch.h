#pragma once

#include "common/ThreadName.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace moxel::detail::security {

/// How long a changed list must stay as it is before it is read: a copy
/// under way is not taken for a broken list.
constexpr std::chrono::milliseconds revocation_list_settle{200};

/// How often the list is looked at when inotify says nothing (a folder it
/// cannot watch, such as one on NFS, or an event it missed).
constexpr std::chrono::milliseconds revocation_list_poll{1000};

/// Watches a member's revocation list file for the newer one an operator
/// copies in (or moves, or writes there), on a thread of its own,
/// mx-crl-watch: once the file changed (its kind, size, times or inode)
/// and then stayed as it was for revocation_list_settle, `changed` runs on
/// that thread. It runs once at the start too (once the file settled), for
/// a change that came between the member's check of its list and the watch. inotify on the
/// file's folder wakes the watch at once; it looks every
/// revocation_list_poll in any case. Only the file's metadata is read
/// here: what the file says is for `changed`.
class RevocationListWatch
{
public:
    RevocationListWatch(std::string file, std::function<void()> changed);
    /// Stops the thread, after a `changed` under way has returned.
    ~RevocationListWatch();

    RevocationListWatch(const RevocationListWatch&) = delete;
    RevocationListWatch& operator=(const RevocationListWatch&) = delete;

    /// Whether the watch is being stopped: `changed` gives up a long step then.
    bool stopping() const { return stopping_; }

private:
    void run();

    std::string file_;
    std::function<void()> changed_;
    std::atomic<bool> stopping_{false};
    /// An eventfd that ends the thread's wait.
    int stop_fd_ = -1;
    std::thread thread_;
};

}  // namespace moxel::detail::security
