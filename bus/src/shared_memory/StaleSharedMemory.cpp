#include "shared_memory/StaleSharedMemory.h"

#include "common/ThreadName.h"
#include "shared_memory/SharedMemoryFolder.h"
#include "shared_memory/SharedMemoryNames.h"

#include <sys/file.h>
#include <unistd.h>

namespace moxel::detail {
namespace {

using Kind = SharedMemoryName::Kind;

// The owner of a segment holds an exclusive flock on its "_el" file for as
// long as it lives. A missing lock file has no owner; one that is not our
// own regular file proves nothing, and its segment is kept.
bool may_have_live_owner(const SharedMemoryFolder& folder, const std::string& lock_name)
{
    const auto facts = folder.facts_of(lock_name);
    if (!facts)
    {
        return false;
    }
    if (!facts->is_our_regular_file())
    {
        return true;
    }
    const int fd = folder.open_regular(lock_name);
    if (fd < 0)
    {
        return true;
    }
    const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);  // releases the lock taken for the test, if any
    return locked;
}

// Removes `name` when it is our own regular file; links and other entries stay.
void remove_ours(const SharedMemoryFolder& folder, const std::string& name, std::vector<std::string>& removed)
{
    const auto facts = folder.facts_of(name);
    if (facts && facts->is_our_regular_file() && folder.remove(name))
    {
        removed.push_back(folder.path_of(name));
    }
}

bool is_stale_candidate(const SharedMemoryFolder& folder, const std::string& name, bool must_be_empty)
{
    const auto facts = folder.facts_of(name);
    return facts && facts->is_our_regular_file() && facts->is_old() && (!must_be_empty || facts->size == 0);
}

}  // namespace

std::vector<std::string> remove_stale_ports(const std::string& directory)
{
    std::vector<std::string> removed;
    const SharedMemoryFolder folder(directory);
    folder.for_each_name([&](const std::string& name) {
        const SharedMemoryName parsed = classify_shared_memory_name(name);
        if (parsed.kind == Kind::port && is_stale_candidate(folder, name, true))
        {
            remove_ours(folder, name, removed);
            remove_ours(folder, name + "_el", removed);
            remove_ours(folder, "sem." + name + "_mutex", removed);
        }
    });
    return removed;
}

std::vector<std::string> remove_stale_segments(const std::string& directory)
{
    std::vector<std::string> removed;
    const SharedMemoryFolder folder(directory);
    folder.for_each_name([&](const std::string& name) {
        const SharedMemoryName parsed = classify_shared_memory_name(name);
        if (parsed.kind == Kind::segment && is_stale_candidate(folder, name, false) &&
            !may_have_live_owner(folder, name + "_el"))
        {
            remove_ours(folder, name, removed);
            remove_ours(folder, name + "_el", removed);
        }
    });
    return removed;
}

std::vector<std::string> remove_stale_shared_memory(const std::string& directory)
{
    std::vector<std::string> removed = remove_stale_ports(directory);
    for (auto& file : remove_stale_segments(directory))
    {
        removed.push_back(std::move(file));
    }
    return removed;
}

void log_removed_files(const LogSink& log, const std::vector<std::string>& files)
{
    for (const auto& file : files)
    {
        log("moxel: removed " + file + ", left behind by a process that was killed");
    }
}

StaleSegmentCleanup::StaleSegmentCleanup(const LogSink& log)
    : thread_([&log] {
        // An exception would end the process from this thread; nothing here
        // is worth that.
        try
        {
            log_removed_files(log, remove_stale_segments());
        }
        catch (const std::exception& error)
        {
            log(std::string("moxel: warning: the cleanup of stale shared-memory segments stopped: ") + error.what());
        }
    })
{
    name_thread(thread_, "mx-shm-clean");
}

StaleSegmentCleanup::~StaleSegmentCleanup()
{
    thread_.join();
}

}  // namespace moxel::detail
