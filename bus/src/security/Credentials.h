#pragma once

#include "security/Documents.h"
#include "security/KeystoreFiles.h"
#include "security/RevocationCheck.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>

namespace moxel::detail::security {

/// Where a secure participant's credentials are, as its dds.sec.* properties name them.
struct CredentialFiles
{
    std::string identity_ca, certificate, key, permissions_ca, governance, permissions;
    /// The identity CA's revocation list; "" when the participant has none.
    std::string identity_crl;
    /// The folder where the member keeps the newest revocation list it took
    /// (newest_list_file), to refuse an older one; "" when it keeps none.
    std::string revocation_memory;
};

/// The dds.sec.* properties that turn on authentication (PKI-DH), access
/// control (Permissions) and cryptography (AES-GCM-GMAC) with the files of
/// member folder `member_directory`, and the identity CA's revocation list
/// (dds.sec.auth.builtin.PKI-DH.identity_crl) when the folder has one.
std::vector<std::pair<std::string, std::string>> security_properties(const std::string& member_directory);

/// Whether `qos` carries dds.sec.* properties.
bool asks_for_security(const eprosima::fastdds::dds::DomainParticipantQos& qos);

/// The credential files that `qos`'s properties name; throws
/// std::runtime_error naming the property that is missing or not a file.
CredentialFiles credential_files(const eprosima::fastdds::dds::DomainParticipantQos& qos);

/// Where a member's credentials come from: what the environment named when
/// its client began. A participant that takes over later uses the same,
/// whatever the environment says by then.
struct SecuritySource
{
    /// MOXEL_SECURITY_DIR: the member folder whose properties the participant takes.
    std::optional<std::string> member_directory;
    /// MOXEL_STATE_DIR: where it keeps the newest revocation list it took.
    std::optional<std::string> state_directory;
    /// MOXEL_REVOCATION_LIST: the identity CA's list, in place of the one of
    /// the member folder or profile (a list is public: it can lie where the
    /// member reads it as it changes, outside a folder handed over once).
    std::optional<std::string> revocation_list;
};

/// The SecuritySource that the environment names now.
SecuritySource security_source_from_environment();

/// Who a secure participant is, from its verified credentials.
struct SecureIdentity
{
    std::string subject;
    std::string common_name;
    std::string permissions_file;
    Grant grant;
    uint32_t domain = 0;
    /// Hex SHA-256 of the governance document, for comparison with peers.
    std::string governance_hash;
    /// How large the authentication handshake's messages can grow: they
    /// carry the certificate and the signed permissions. Fast DDS 2.9.1
    /// sends each in one datagram, which it cannot build, let alone send,
    /// beyond its smallest transport's maxMessageSize.
    uint32_t handshake_bytes = 0;
    /// What the log should say of these credentials before the participant
    /// exists (a newest revocation list that cannot be kept, say).
    std::vector<std::string> warnings;
    /// Where the credentials came from.
    SecuritySource source;
    /// The revocation list a running member looks at for a newer one: the
    /// one MOXEL_REVOCATION_LIST names, else the one its member folder holds,
    /// or would (MOXEL_SECURITY_DIR), else the one its profile names; ""
    /// when it has none of them.
    std::string watched_revocation_list;
    /// "number 2 (3 revoked)" of the list it took; "" when it took none.
    std::string revocation_list_text;
    /// How new that list is; nullopt when it took none.
    std::optional<ListAge> revocation_list_age;

    /// Whether the permissions let this participant publish (or subscribe) on `topic`.
    bool may(const std::string& topic, bool publish) const { return grant.allows(domain, topic, publish); }
};

/// Every check of `files` for a participant on `domain` (for `expected_cn`,
/// when not empty), one verdict per file, in the order of the chain.
std::vector<FileVerdict> examine_credentials(const CredentialFiles& files, std::optional<uint32_t> domain,
                                             const std::string& expected_cn = std::string());

/// Verifies `files` for a participant on `domain`: the certificate chains to
/// the identity CA and is within its dates, the key is private and matches
/// it, both documents verify against the permissions CA, the permissions
/// grant its subject on `domain` and are within their dates, and the
/// governance covers `domain` without RTPS protection, and the revocation
/// list is current and not older than the newest kept in
/// `files.revocation_memory`, where a newer one is then kept. Throws
/// moxel::CredentialError naming the file and the reason.
SecureIdentity verify_credentials(const CredentialFiles& files, uint32_t domain);

/// Where a member whose certificate is `certificate` keeps the newest
/// revocation list it took: `state_directory` (MOXEL_STATE_DIR) when set (a
/// folder it may write, or a moxel::CredentialError), else the
/// certificate's folder when it may write there. "" when nowhere, with why
/// in `unkept` for the log.
std::string revocation_memory_folder(const std::string& certificate,
                                     const std::optional<std::string>& state_directory, std::string& unkept);

/// Turns on security in `qos` where `source` names a member folder (its
/// properties merged into `qos`) or `qos` already asks for it, takes the
/// revocation list that `source` names in place of any other, verifies the
/// credentials (keeping the newest revocation list in
/// revocation_memory_folder), and puts the governance hash in the
/// participant's user data. Returns nullptr when security is not asked for.
std::shared_ptr<const SecureIdentity> secure_participant_qos(eprosima::fastdds::dds::DomainParticipantQos& qos,
                                                             uint32_t domain, const SecuritySource& source);

/// The governance hash that `user_data` (a participant's) announces; "" when none.
std::string announced_governance(const std::vector<uint8_t>& user_data);


}  // namespace moxel::detail::security
