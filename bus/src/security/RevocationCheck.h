#pragma once

#include "security/KeystoreFiles.h"
#include "security/OpenSsl.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace moxel::detail::security {

/// How new a revocation list is. The identity CA numbers each list one up
/// (its CRL number) and dates it (thisUpdate).
struct ListAge
{
    /// The CRL number; nullopt when the list has none (or one beyond 64 bits).
    std::optional<uint64_t> number;
    /// thisUpdate, seconds since the epoch.
    std::time_t issued = 0;
};

/// The age of `list`.
ListAge age_of(X509_CRL* list);

/// Whether a list of age `list` is older than one of age `seen`: a lower
/// CRL number; where the numbers are the same or either list has none, an
/// earlier thisUpdate.
bool older_than(const ListAge& list, const ListAge& seen);

/// "number 2 (3 revoked)": what tells lists of one CA apart to a reader.
std::string list_text(X509_CRL* list);

/// The PEM text of `list`.
std::string list_pem(X509_CRL* list);

/// Why `list` is not a current list of `ca` (another issuer, a signature
/// that does not verify against `ca`, or past its next update); "" when it is.
std::string revocation_list_fault(X509_CRL* list, X509* ca);

/// The file in `folder` where a member keeps the newest revocation list of
/// `identity_ca` that it took, named by the CA so that one state folder
/// serves members of several keystores.
std::string newest_list_file(const std::string& folder, X509* identity_ca);

/// What the check of a member's revocation list found.
struct ListCheck
{
    /// On the list; on the kept newest list when the member names no list
    /// but keeps one; file "" when there is neither.
    FileVerdict verdict;
    /// The list, when it is valid.
    RevocationList list;
};

/// Checks revocation list `list_file` ("" when the member names none) of
/// `identity_ca` for a member that keeps the newest list it took in
/// `memory_folder` ("" when it keeps none): signed by the identity CA, not
/// past its next update, and not older than the kept list, which must be
/// the identity CA's too; a member that keeps a list and names none now is
/// refused on the kept one. Reads the files at each call.
ListCheck check_revocation_list(const std::string& list_file, X509* identity_ca, const std::string& memory_folder);

/// Keeps the list in `list_file` in `memory_folder` as the newest one taken
/// when it is newer than the one kept there, or none is. Returns "" when
/// done or nothing was to do, else why it could not be kept.
std::string remember_revocation_list(const std::string& list_file, X509* identity_ca,
                                     const std::string& memory_folder);

}  // namespace moxel::detail::security
