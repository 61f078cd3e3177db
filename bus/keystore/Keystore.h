#pragma once

#include "moxel/Errors.h"
#include "security/KeystoreFiles.h"

#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace moxel::detail::security {

/// What keystore input is wrong: a missing or unreadable file, a private key
/// others may read, a name that cannot be a member. The `moxel security`
/// commands exit with 2 on it.
class KeystoreError : public moxel::CredentialError
{
public:
    using moxel::CredentialError::CredentialError;
};

enum class Protection
{
    none,
    sign,
    encrypt,
};

/// The rules of a governance document, for every domain and topic.
struct GovernanceRules
{
    bool allow_unauthenticated = false;
    bool join_access_control = true;
    Protection discovery = Protection::encrypt;
    Protection liveliness = Protection::encrypt;
    /// Fast DDS 2.9.1 aborts a writer with SIGN or ENCRYPT here as soon as
    /// many small samples share a datagram (an assertion in its statistics
    /// submessage): it stays NONE, and the client refuses anything else.
    Protection rtps = Protection::none;
    bool topic_discovery_protection = true;
    bool topic_liveliness_protection = true;
    /// Read and write access control on every topic.
    bool access_control = true;
    Protection metadata = Protection::encrypt;
    Protection data = Protection::encrypt;
};

/// The governance that `moxel security init` writes.
inline GovernanceRules default_governance()
{
    return GovernanceRules{};
}

/// Authentication and access control only: nothing is encrypted or signed.
GovernanceRules access_control_only_governance();

/// Creates a keystore in `directory` (made if missing): an identity CA and a
/// permissions CA (ECDSA P-256, private keys mode 0600) and the governance
/// document with `rules`, signed by the permissions CA. Throws KeystoreError
/// when `directory` already holds a keystore or cannot be written.
void init_keystore(const std::string& directory, const GovernanceRules& rules = default_governance());

/// What a member is enrolled with.
struct Enrolment
{
    std::vector<std::string> publish;
    std::vector<std::string> subscribe;
    uint32_t domain = 0;
    int days = 365;
    /// When not 0, the end of the certificate and the permissions instead of
    /// `days` (an expired member, for tests).
    std::time_t not_after = 0;
};

/// Creates member `name` in `keystore/name/`: its key and certificate
/// (CN=name, signed by the identity CA), its permissions document (exactly
/// the topics of `enrolment` on its domain, everything else denied, signed
/// by the permissions CA), copies of the CA certificates and the signed
/// governance, and profile.xml. Returns the member folder. Throws
/// KeystoreError naming the file or the name at fault.
std::string enroll_member(const std::string& keystore, const std::string& name, const Enrolment& enrolment);

/// Revokes member `name`: the identity CA adds its certificate (and the ones
/// a renewal retired) to the keystore's revocation list (identity_crl.pem,
/// signed by the identity CA, its number one up, its next update at the
/// identity CA's end), copies the list into every member folder and rewrites
/// every member's profile.xml to name it. Returns the list's path. Throws
/// KeystoreError for an unknown or already revoked name, or a keystore
/// without the identity CA's key.
std::string revoke_member(const std::string& keystore, const std::string& name);

/// Gives member `name` a new key and certificate (same CN, new serial) valid
/// for `days`, and its permissions the same grants with the new dates,
/// signed again; the old certificate is kept in the folder's retired/ for a
/// later revocation. Throws KeystoreError for an unknown or revoked name.
void renew_member(const std::string& keystore, const std::string& name, int days);

/// What of member `name` ends within `within` seconds: its certificate, its
/// permissions, the CAs, the revocation list; one verdict a file, the
/// warning as its fault.
std::vector<FileVerdict> expiring_soon(const std::string& keystore, const std::string& name, std::time_t within);

/// Checks every file of member `name` in `keystore`: signatures, chains,
/// dates, that the key belongs to the certificate and is private, that the
/// certificate is for `name` and the permissions grant it.
std::vector<FileVerdict> check_member(const std::string& keystore, const std::string& name);

/// A complete Fast DDS XML profile for member folder `member_directory`:
/// the host-local transport of a secure participant (UDPv4 on 127.0.0.1, no
/// multicast, no shared memory), written from the same settings the client
/// gives itself, and the security properties.
std::string member_profile_xml(const std::string& member_directory);

/// What a host-local profile holds beyond the host-local settings.
struct HostLocalProfile
{
    std::string name = "moxel_secure_member";
    /// An XML comment at its top ("" for none).
    std::string comment;
    bool shared_memory = false;
    uint32_t shared_memory_segment_size = 16u * 1024u * 1024u;
    /// Participant properties (the dds.sec.* ones of a member).
    std::vector<std::pair<std::string, std::string>> properties;
};

/// A default Fast DDS XML profile with the host-local settings the client
/// gives itself (UDPv4 on the host's loopback, no multicast, its lease,
/// announcement period and bounds), with or without shared memory.
std::string host_local_profile_xml(const HostLocalProfile& profile);

/// Whether `name` can be a member's name (and folder): a throw of
/// KeystoreError says why not.
void check_member_name(const std::string& name);

}  // namespace moxel::detail::security
