#pragma once

/// Marks what libmoxel exports. The library is built with hidden visibility:
/// everything not marked stays inside it.
#if defined(__GNUC__)
#define MOXEL_PUBLIC __attribute__((visibility("default")))
#else
#define MOXEL_PUBLIC
#endif
