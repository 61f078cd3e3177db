#include "GitWorkTree.h"

#include <filesystem>
#include <system_error>

#include <cerrno>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace moxel::tool {
namespace {

namespace fs = std::filesystem;

// The nearest folder at or above `folder` that holds a .git entry.
fs::path work_tree_of(const fs::path& folder)
{
    std::error_code error;
    for (fs::path at = fs::weakly_canonical(folder, error); !error && !at.empty(); at = at.parent_path())
    {
        if (fs::exists(at / ".git", error))
        {
            return at;
        }
        if (at == at.root_path())
        {
            break;
        }
    }
    return {};
}

// Whether git says the work tree ignores `folder`; false when git cannot be run.
// The path goes to git as one argument after "--", never through a shell.
bool ignored_by_git(const fs::path& work_tree, const fs::path& folder)
{
    const std::string tree = work_tree.string();
    const std::string path = fs::weakly_canonical(folder).string();
    const char* argv[] = {"git", "-C", tree.c_str(), "check-ignore", "-q", "--", path.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, "git", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
    {
        return false;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR)
    {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::string keystore_in_git_warning(const std::string& folder)
{
    const fs::path work_tree = work_tree_of(folder);
    if (work_tree.empty() || ignored_by_git(work_tree, folder))
    {
        return "";
    }
    return "\"" + folder + "\" is inside the git work tree \"" + work_tree.string() +
           "\", which does not ignore it: its private keys show up in git status; keep the keystore outside, or add"
           " it to .gitignore";
}

}  // namespace moxel::tool
