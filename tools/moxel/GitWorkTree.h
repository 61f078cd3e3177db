#pragma once

#include <string>

namespace moxel::tool {

/// A warning when `folder` lies inside a git work tree that does not ignore
/// it (its private keys would show up in `git status`, one `git add .` from
/// being committed); "" otherwise.
std::string keystore_in_git_warning(const std::string& folder);

}  // namespace moxel::tool
