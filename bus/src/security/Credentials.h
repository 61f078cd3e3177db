#pragma once

#include "security/Documents.h"
#include "security/KeystoreFiles.h"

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
/// revocation list it took: MOXEL_STATE_DIR when set (a folder it may write,
/// or a moxel::CredentialError), else the certificate's folder when it may
/// write there. "" when nowhere, with why in `unkept` for the log.
std::string revocation_memory_folder(const std::string& certificate, std::string& unkept);

/// Turns on security in `qos` where MOXEL_SECURITY_DIR names a member
/// folder (its properties merged into `qos`) or `qos` already asks for it,
/// verifies the credentials (keeping the newest revocation list in
/// revocation_memory_folder), and puts the governance hash in the
/// participant's user data. Returns nullptr when security is not asked for.
std::shared_ptr<const SecureIdentity> secure_participant_qos(eprosima::fastdds::dds::DomainParticipantQos& qos,
                                                             uint32_t domain);

/// The governance hash that `user_data` (a participant's) announces; "" when none.
std::string announced_governance(const std::vector<uint8_t>& user_data);


}  // namespace moxel::detail::security
