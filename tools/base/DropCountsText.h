#pragma once

#include "moxel/Types.h"

#include <string>

namespace moxel::base {

/// A subscription's drops by reason for a sentence, each reason in its
/// words: "stale replay 1, duplicate 0, out of order 0, malformed 0".
std::string drop_counts_text(const moxel::SubscriptionCounts& counts);

/// The same as members of a JSON object, each by its key:
/// "\"stale_replay\":1,\"duplicate\":0,\"out_of_order\":0,\"malformed\":0".
std::string drop_counts_json(const moxel::SubscriptionCounts& counts);

}  // namespace moxel::base
