#include "ProfileCheck.h"

#include <tinyxml2.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace moxel::tool {

std::string named_profile_fault()
{
    const char* path = std::getenv("FASTRTPS_DEFAULT_PROFILES_FILE");
    if (path == nullptr || *path == '\0')
    {
        return "";
    }
    const std::string named = std::string("FASTRTPS_DEFAULT_PROFILES_FILE names \"") + path + "\"";
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path, "rb"), &std::fclose);
    if (!file)
    {
        return named + ", which cannot be read: " + std::strerror(errno);
    }
    tinyxml2::XMLDocument document;
    if (document.LoadFile(file.get()) != tinyxml2::XML_SUCCESS)
    {
        return named + ", which is not an XML document: " + document.ErrorStr();
    }
    return "";
}

}  // namespace moxel::tool
