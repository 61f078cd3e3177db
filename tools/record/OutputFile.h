#pragma once

// Where a writer's file comes from. It is made under a hidden name beside
// its own and renamed into place once its first bytes are in it, holding an
// exclusive lock (flock) for as long as it is written: a second writer of
// the same name is refused whether it may replace files or not, and a
// replacement never writes through a symbolic link nor truncates a file that
// another process has open, since it is a new file that takes the name.

#include "McapFile.h"

#include <string>

namespace moxel::record::detail {

class OutputFile
{
public:
    /// Refuses what put_in_place() would refuse as things stand, then makes
    /// the hidden file in the folder of `path`, locked. Throws McapError
    /// naming `path`.
    OutputFile(std::string path, bool replace);
    /// Closes the file; one that was never put in place is removed.
    ~OutputFile();

    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    int fd() const { return fd_; }

    /// Gives the file its name. Refused (McapError naming the path) when
    /// something took the name meanwhile and may not be replaced: anything
    /// without `replace`; with it, a file another writer holds the lock of,
    /// or what is neither a regular file nor a symbolic link (the link is
    /// replaced, never what it points to).
    void put_in_place();

    /// A second descriptor of the file, which keeps its lock after close().
    FileLock lock() const;

    /// Closes the file; throws McapError when the close reports a failure.
    void close();

private:
    std::string path_;
    bool replace_;
    std::string hidden_path_;  // "" once the file has its name
    int fd_ = -1;
};

}  // namespace moxel::record::detail
