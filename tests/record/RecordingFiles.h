#pragma once

// Recordings the tests make byte by byte: a small good one, and inputs the
// readers must refuse, or stop in when asked: a file that decompresses far
// beyond its size, a chunk inside a chunk, a file far too long to read
// through before a signal comes.

#include <cstdint>
#include <string>

namespace moxel_test {

/// A recording of `messages` 4-byte commands (source "S", dest "D", type
/// "c", data 1 2 3 i), one a second, a chunk of them every 10. Returns `path`.
std::string write_recording(const std::string& path, uint32_t messages);

/// Where the `n`th Chunk record of the MCAP file at `path` starts.
std::uintmax_t chunk_start(const std::string& path, int n);

/// Ten zstd chunks that each claim and hold 1 GiB of empty records (zero
/// bytes, in run-length blocks) in 324 KiB of file. Returns `path`.
std::string write_decompression_bomb(const std::string& path);

/// A complete recording whose one chunk holds a chunk. Returns `path`.
std::string write_nested_chunk(const std::string& path);

/// `chunks` uncompressed chunks of 64 MiB of empty records each, left as
/// holes of a sparse file (it takes no disk): a reader needs many seconds
/// to walk through it. Returns `path`.
std::string write_long_sparse_recording(const std::string& path, uint32_t chunks);

}  // namespace moxel_test
