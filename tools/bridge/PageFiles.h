#pragma once

// The bus page's files as HTTP answers: which file a request names, its
// type, and what to answer when it names none. No sockets: the server
// writes the answer.

#include <string>

namespace moxel::bridge {

struct PageAnswer
{
    int status = 200;
    std::string content_type;
    /// What GET gets; HEAD gets its length and none of it.
    std::string body;
};

/// The answer to `method` on `resource` from the page folder `folder` (""
/// when none was found; `searched` names where it was looked for). Only GET
/// and HEAD are served; paths outside the folder, through links too, are
/// not found.
PageAnswer page_answer(const std::string& method, const std::string& resource, const std::string& folder,
                       const std::string& searched);

}  // namespace moxel::bridge
