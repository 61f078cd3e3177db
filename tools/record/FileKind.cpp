#include "FileKind.h"

#include <sys/stat.h>

namespace moxel::record::detail {

namespace {

const char* kind_of(mode_t mode)
{
    switch (mode & S_IFMT)
    {
    case S_IFREG:
        return nullptr;
    case S_IFDIR:
        return "a directory";
    case S_IFIFO:
        return "a FIFO";
    case S_IFCHR:
        return "a character device";
    case S_IFBLK:
        return "a block device";
    case S_IFSOCK:
        return "a socket";
    case S_IFLNK:
        return "a symbolic link";
    default:
        return "an unknown kind of file";
    }
}

}  // namespace

std::string not_a_regular_file(mode_t mode)
{
    const char* kind = kind_of(mode);
    return kind == nullptr ? "" : std::string("it is ") + kind + ", not a file";
}

}  // namespace moxel::record::detail
