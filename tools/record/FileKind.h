#pragma once

// What a path names when it is not a regular file: the readers and the
// writer take regular files only (a FIFO would block them in open, a device
// such as /dev/zero never ends), and say what they found instead.

#include <sys/types.h>

#include <string>

namespace moxel::record::detail {

/// "it is a FIFO, not a file" (a directory, a character device, a block
/// device, a socket, a symbolic link), as the end of a sentence naming the
/// path; "" for a regular file.
std::string not_a_regular_file(mode_t mode);

}  // namespace moxel::record::detail
