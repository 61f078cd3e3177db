#pragma once

#include <cstddef>
#include <cstdint>

namespace moxel::detail {

/// What a subscription does with a writer: which of its readers delivers it.
/// DDS matches a volatile writer with no transient-local reader and a
/// best-effort writer with no reliable one, so a subscription keeps a
/// reader of each kind that a writer on its topic needs. In the order of
/// preference: what the first brings, the others bring too, or less.
enum class ReaderRole : uint8_t
{
    transient_local,  // reliable, transient-local: every Moxel writer
    volatile_companion,
    best_effort_companion,
};

constexpr std::size_t reader_role_count = 3;

const char* name_of(ReaderRole role);

}  // namespace moxel::detail
