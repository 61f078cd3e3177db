#pragma once

#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

namespace moxel::detail::security {

/// What keystore input is wrong: a missing or unreadable file, a private key
/// others may read, a name that cannot be a member. The `moxel security`
/// commands exit with 2 on it.
class KeystoreError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

enum class Protection
{
    none,
    sign,
    encrypt,
};

/// The governance covers domains 0 to this: every domain id that Cyclone DDS
/// accepts (it refuses a whole governance document whose range goes beyond).
constexpr uint32_t max_governed_domain = 230;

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

/// The files of a keystore and of its members, by name.
namespace files {
constexpr const char* identity_ca_certificate = "identity_ca.cert.pem";
constexpr const char* identity_ca_key = "identity_ca.key.pem";
constexpr const char* permissions_ca_certificate = "permissions_ca.cert.pem";
constexpr const char* permissions_ca_key = "permissions_ca.key.pem";
constexpr const char* governance_document = "governance.xml";
constexpr const char* governance = "governance.p7s";
constexpr const char* certificate = "cert.pem";
constexpr const char* key = "key.pem";
constexpr const char* permissions_document = "permissions.xml";
constexpr const char* permissions = "permissions.p7s";
constexpr const char* profile = "profile.xml";
}  // namespace files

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

/// One line of `moxel security check`: a file, and what is wrong with it
/// ("" when it is valid), or what it holds when it is.
struct FileVerdict
{
    std::string file;
    std::string fault;
    std::string summary;
};

/// Checks every file of member `name` in `keystore`: signatures, chains,
/// dates, that the key belongs to the certificate and is private, that the
/// certificate is for `name` and the permissions grant it.
std::vector<FileVerdict> check_member(const std::string& keystore, const std::string& name);

/// Whether `name` can be a member's name (and folder): a throw of
/// KeystoreError says why not.
void check_member_name(const std::string& name);

}  // namespace moxel::detail::security
