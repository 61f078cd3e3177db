#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace moxel::detail::security {

/// The governance covers domains 0 to this: every domain id that Cyclone DDS
/// accepts (it refuses a whole governance document whose range goes beyond).
constexpr uint32_t max_governed_domain = 230;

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
/// The identity CA's certificate revocation list, once a member was revoked.
constexpr const char* identity_crl = "identity_crl.pem";
}  // namespace files

/// `file` in `directory`.
inline std::string path_in(const std::string& directory, const char* file)
{
    return (std::filesystem::path(directory) / file).string();
}

/// One verdict on one credential file: what is wrong with it ("" when it is
/// valid), or what it holds when it is.
struct FileVerdict
{
    std::string file;
    std::string fault;
    std::string summary;
};

}  // namespace moxel::detail::security
