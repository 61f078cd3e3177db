#include "PageFiles.h"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace moxel::bridge {
namespace {

std::string content_type_of(const std::string& path)
{
    static const std::map<std::string, std::string> types{
        {".html", "text/html; charset=utf-8"},     {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},       {".json", "application/json"},
        {".map", "application/json"},              {".svg", "image/svg+xml"},
        {".png", "image/png"},                     {".jpg", "image/jpeg"},
        {".ico", "image/x-icon"},                  {".wasm", "application/wasm"},
        {".txt", "text/plain; charset=utf-8"},     {".idl", "text/plain; charset=utf-8"},
    };
    const auto dot = path.rfind('.');
    const auto slash = path.rfind('/');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
    {
        const auto found = types.find(path.substr(dot));
        if (found != types.end())
        {
            return found->second;
        }
    }
    return "application/octet-stream";
}

// The file of the page folder that `resource` names, or "" when it names
// none: anything with "..", a backslash or a NUL, and anything that resolves
// (through links too) outside the folder, is refused.
std::string page_file(const std::string& folder, std::string resource)
{
    resource = resource.substr(0, resource.find_first_of("?#"));
    if (resource.empty() || resource[0] != '/' || resource.find("..") != std::string::npos ||
        resource.find('\\') != std::string::npos || resource.find('\0') != std::string::npos)
    {
        return "";
    }
    if (resource.back() == '/')
    {
        resource += "index.html";
    }
    char root[PATH_MAX];
    char target[PATH_MAX];
    if (::realpath(folder.c_str(), root) == nullptr || ::realpath((folder + resource).c_str(), target) == nullptr)
    {
        return "";
    }
    const std::string inside = std::string(root) + "/";
    struct stat info{};
    if (std::string(target).rfind(inside, 0) != 0 || ::stat(target, &info) != 0 || !S_ISREG(info.st_mode))
    {
        return "";
    }
    return target;
}

PageAnswer text_answer(int status, std::string body)
{
    return {status, "text/plain; charset=utf-8", std::move(body)};
}

}  // namespace

PageFolder find_page_folder()
{
    char path[4096] = {};
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    const std::string exe = length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
    const auto slash = exe.rfind('/');
    PageFolder page;
    page.searched = (slash == std::string::npos ? std::string(".") : exe.substr(0, slash)) + "/../share/moxel/web";
    struct stat info{};
    if (::stat(page.searched.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
    {
        page.found = page.searched;
    }
    return page;
}

PageAnswer page_answer(const std::string& method, const std::string& resource, const std::string& folder,
                       const std::string& searched)
{
    if (method != "GET" && method != "HEAD")
    {
        return text_answer(405, "moxel bridge serves its page to GET only\n");
    }
    if (folder.empty())
    {
        return text_answer(404, "moxel bridge: no page to serve: none was found in " + searched +
                                    " (the WebSocket is served all the same)\n");
    }
    const std::string file = page_file(folder, resource);
    std::ifstream in(file, std::ios::binary);
    if (file.empty() || !in)
    {
        return text_answer(404, "moxel bridge: no such file\n");
    }
    std::ostringstream body;
    body << in.rdbuf();
    return {200, content_type_of(file), body.str()};
}

}  // namespace moxel::bridge
