#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace moxel::detail {

/// What lstat says of one entry of a folder: links are not followed.
struct EntryFacts
{
    mode_t mode = 0;
    uid_t owner = 0;
    uint64_t size = 0;
    std::chrono::system_clock::time_point modified;

    bool is_regular() const { return S_ISREG(mode); }
    /// A regular file of this process's effective user.
    bool is_our_regular_file() const;
    /// Older than a few seconds: a creator that is still at work has touched it since.
    bool is_old() const;
    /// "a directory", "a FIFO", ... for messages.
    const char* kind_name() const;
};

/// A folder such as /dev/shm, where other programs and other users may put
/// anything: every access goes through the folder's descriptor, never
/// follows a link, never blocks on a FIFO and never throws.
class SharedMemoryFolder
{
public:
    explicit SharedMemoryFolder(std::string path);
    ~SharedMemoryFolder();

    SharedMemoryFolder(const SharedMemoryFolder&) = delete;
    SharedMemoryFolder& operator=(const SharedMemoryFolder&) = delete;

    /// False when the folder could not be opened (it is then empty to every call).
    bool is_open() const { return fd_ >= 0; }

    /// Calls `visit` with the name of every entry but "." and "..".
    void for_each_name(const std::function<void(const std::string&)>& visit) const;

    /// The entry's facts; nullopt when it does not exist (any more).
    std::optional<EntryFacts> facts_of(const std::string& name) const;

    /// A read-only descriptor of the entry if it is a regular file, else -1.
    int open_regular(const std::string& name, int flags = 0) const;

    /// Unlinks the entry; true when it is gone.
    bool remove(const std::string& name) const;

    std::string path_of(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace moxel::detail
