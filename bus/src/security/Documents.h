#pragma once

#include "security/KeystoreFiles.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace moxel::detail::security {

/// `time` in local time: permissions dates are read as local time by the
/// readers of these documents.
std::string local_time_text(std::time_t time, const char* format = "%Y-%m-%dT%H:%M:%S");



/// What a governance document says for one domain.
struct GovernanceFacts
{
    bool covers_domain = false;
    /// rtps_protection_kind of the rule for the domain ("NONE", "SIGN", ...).
    std::string rtps_protection;
};

/// Reads `xml`; throws std::runtime_error saying what is malformed.
GovernanceFacts read_governance(const std::string& xml, uint32_t domain);


/// One grant of a permissions document.
struct Grant
{
    struct Rule
    {
        bool allow = true;
        std::vector<std::pair<uint32_t, uint32_t>> domains;
        std::vector<std::string> publish, subscribe;
    };
    std::string subject;
    std::time_t not_before = 0, not_after = 0;
    std::vector<Rule> rules;
    bool default_allow = false;

    /// Whether an allow rule names `domain`.
    bool joins(uint32_t domain) const;
    /// Whether the first rule on `domain` that names `topic` allows it ("default" when none does).
    bool allows(uint32_t domain, const std::string& topic, bool publish) const;
};

/// The grant of `xml` for `subject` (compared as RFC 2253 names); nullopt
/// when none names it. Throws std::runtime_error when `xml` is malformed.
std::optional<Grant> find_grant(const std::string& xml, const std::string& subject);

/// Whether two RFC 2253 names are the same name (spaces around separators and
/// the case of attribute types do not count).
bool same_subject(const std::string& a, const std::string& b);

}  // namespace moxel::detail::security
