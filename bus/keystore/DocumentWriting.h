#pragma once

#include "Keystore.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace moxel::detail::security {

/// The governance document (DDS Security, OMG schema) for every domain id
/// up to max_governed_domain with `rules` for every topic.
std::string governance_xml(const GovernanceRules& rules);

/// A permissions document with one grant for `subject`: exactly `publish`
/// and `subscribe` on `domain`, everything else denied; dates in local time,
/// as its readers read them.
std::string permissions_xml(const std::string& subject, uint32_t domain, const std::vector<std::string>& publish,
                            const std::vector<std::string>& subscribe, std::time_t not_before, std::time_t not_after);

}  // namespace moxel::detail::security
