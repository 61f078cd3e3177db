#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace moxel::detail {

/// The text fields of a serialized BusMessage, in wire order.
enum class TextField : std::size_t { source = 0, dest, type, aux1, aux2 };

constexpr std::size_t text_field_count = 5;

/// Reads the first `count` text fields of a serialized BusMessage (plain CDR
/// with its 4-byte encapsulation header) straight from the bytes, without
/// deserializing the payload. The views point into `bytes`.
/// Returns false when the bytes are not a well-formed prefix of the type.
bool read_text_fields(const uint8_t* bytes, std::size_t length, std::size_t count, std::string_view* fields);

}  // namespace moxel::detail
