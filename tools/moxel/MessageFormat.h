#pragma once

#include "Message.h"

#include <string>

namespace moxel::tool {

using base::Message;

/// One line: topic, source, dest, type, byte count and hex payload.
/// Control bytes of the texts are written as \xNN.
std::string format_text(const Message& message);

/// One JSON object with all six fields, the payload in hex.
std::string format_json(const Message& message);

}  // namespace moxel::tool
