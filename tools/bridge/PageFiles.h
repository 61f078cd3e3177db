#pragma once

// The bus page's files as HTTP answers: where the page is, which file a
// request names, its type, and what to answer when it names none. No
// sockets: the server writes the answer.

#include <string>

namespace moxel::bridge {

struct PageAnswer
{
    int status = 200;
    std::string content_type;
    /// What GET gets; HEAD gets its length and none of it.
    std::string body;
};

/// Where the bridge looks for its page, and the folder if it is there.
struct PageFolder
{
    std::string searched;
    std::string found;  ///< `searched` when it is a folder, "" otherwise
};

/// ../share/moxel/web from the folder of the running program: where both
/// the build tree and the install put the page.
PageFolder find_page_folder();

/// The answer to `method` on `resource` from the page folder `folder` (""
/// when none was found; `searched` names where it was looked for). Only GET
/// and HEAD are served; paths outside the folder, through links too, are
/// not found.
PageAnswer page_answer(const std::string& method, const std::string& resource, const std::string& folder,
                       const std::string& searched);

}  // namespace moxel::bridge
