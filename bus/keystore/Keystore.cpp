#include "moxel/detail/security/Keystore.h"

#include "DocumentWriting.h"
#include "Signing.h"
#include "moxel/detail/security/Credentials.h"
#include "moxel/detail/security/Documents.h"
#include "moxel/detail/security/OpenSsl.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <sys/stat.h>

namespace moxel::detail::security {
namespace {

namespace fs = std::filesystem;

void make_private_directory(const std::string& directory)
{
    std::error_code error;
    fs::create_directories(directory, error);
    if (error || !fs::is_directory(directory))
    {
        throw KeystoreError("cannot create the folder \"" + directory + "\": " +
                            (error ? error.message() : std::string("a file of that name is in the way")));
    }
    // Private keys live here.
    if (::chmod(directory.c_str(), 0700) != 0)
    {
        throw KeystoreError("cannot make the folder \"" + directory + "\" private (chmod 700): " +
                            std::strerror(errno));
    }
}

// What keystore input says wrong is a KeystoreError.
template <typename Result, typename Step>
Result as_keystore_error(Step&& step)
{
    try
    {
        return step();
    }
    catch (const KeystoreError&)
    {
        throw;
    }
    catch (const std::exception& error)
    {
        throw KeystoreError(error.what());
    }
}

Key load_ca_key(const std::string& path)
{
    try
    {
        return load_private_key(path);
    }
    catch (const ReadableByOthers& error)
    {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%o", error.mode & 0777);
        throw KeystoreError("the CA key \"" + path + "\" may be read by others (mode " + mode + "): chmod 600 it first");
    }
}

void copy_into(const std::string& from_directory, const std::string& to_directory, const char* file)
{
    write_file(path_in(to_directory, file), read_file(path_in(from_directory, file)));
}

void make_ca(const std::string& directory, const char* certificate_file, const char* key_file, const char* cn)
{
    const Key key = make_ec_key();
    const Certificate certificate = make_certificate(cn, key.get(), nullptr, nullptr, 3650, true);
    write_file(path_in(directory, key_file), key_pem(key.get()), true);
    write_file(path_in(directory, certificate_file), certificate_pem(certificate.get()));
}

}  // namespace

GovernanceRules access_control_only_governance()
{
    GovernanceRules rules;
    rules.discovery = Protection::none;
    rules.liveliness = Protection::none;
    rules.topic_discovery_protection = false;
    rules.topic_liveliness_protection = false;
    rules.metadata = Protection::none;
    rules.data = Protection::none;
    return rules;
}

void check_member_name(const std::string& name)
{
    if (name.empty() || name == "." || name == ".." || name.size() > 64)
    {
        throw KeystoreError("\"" + name + "\" cannot be a member name: it needs 1 to 64 characters, not \".\" or \"..\"");
    }
    for (const char c : name)
    {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-' || c == '.';
        if (!plain)
        {
            throw KeystoreError("\"" + name +
                                "\" cannot be a member name: only letters, digits, '_', '-' and '.' may be in it "
                                "(it names a folder and a certificate subject)");
        }
    }
}

void init_keystore(const std::string& directory, const GovernanceRules& rules)
{
    if (fs::exists(path_in(directory, files::identity_ca_certificate)))
    {
        throw KeystoreError("\"" + directory + "\" already holds a keystore (" + files::identity_ca_certificate +
                            "); nothing was changed");
    }
    make_private_directory(directory);
    as_keystore_error<void>([&] {
        make_ca(directory, files::identity_ca_certificate, files::identity_ca_key, "Moxel Identity CA");
        make_ca(directory, files::permissions_ca_certificate, files::permissions_ca_key, "Moxel Permissions CA");
        const Certificate permissions_ca = load_certificate(path_in(directory, files::permissions_ca_certificate));
        const Key permissions_ca_key = load_key(path_in(directory, files::permissions_ca_key));
        const std::string governance = governance_xml(rules);
        write_file(path_in(directory, files::governance_document), governance);
        write_file(path_in(directory, files::governance),
                   smime_sign(governance, permissions_ca.get(), permissions_ca_key.get()));
    });
}

std::string enroll_member(const std::string& keystore, const std::string& name, const Enrolment& enrolment)
{
    check_member_name(name);
    if (enrolment.days <= 0)
    {
        throw KeystoreError("--days " + std::to_string(enrolment.days) + " is not a positive number of days");
    }
    if (enrolment.domain > max_governed_domain)
    {
        throw KeystoreError("--domain " + std::to_string(enrolment.domain) + " is beyond the domains the governance covers (0 to " +
                            std::to_string(max_governed_domain) + ")");
    }
    for (const auto* topics : {&enrolment.publish, &enrolment.subscribe})
    {
        for (const auto& topic : *topics)
        {
            if (topic.empty())
            {
                throw KeystoreError("an empty topic name cannot be granted");
            }
        }
    }
    if (!fs::exists(path_in(keystore, files::identity_ca_certificate)))
    {
        throw KeystoreError("\"" + keystore + "\" is no keystore: it has no " + files::identity_ca_certificate +
                            " (make one with moxel security init)");
    }
    return as_keystore_error<std::string>([&] {
        const Certificate identity_ca = load_certificate(path_in(keystore, files::identity_ca_certificate));
        const Key identity_ca_key = load_ca_key(path_in(keystore, files::identity_ca_key));
        const Certificate permissions_ca = load_certificate(path_in(keystore, files::permissions_ca_certificate));
        const Key permissions_ca_key = load_ca_key(path_in(keystore, files::permissions_ca_key));
        read_file(path_in(keystore, files::governance));

        const std::string member = (fs::path(keystore) / name).string();
        make_private_directory(member);
        const Key key = make_ec_key();
        const Certificate certificate = make_certificate(name, key.get(), identity_ca.get(), identity_ca_key.get(),
                                                         enrolment.days, false, enrolment.not_after);
        const std::time_t now = std::time(nullptr);
        const std::time_t not_after = enrolment.not_after != 0
                                          ? enrolment.not_after
                                          : now + static_cast<std::time_t>(enrolment.days) * 24 * 3600;
        // A day's margin before now, as in the certificate.
        const std::string permissions =
            permissions_xml(subject_text(certificate.get()), enrolment.domain, enrolment.publish, enrolment.subscribe,
                            now - 24 * 3600, not_after);

        write_file(path_in(member, files::key), key_pem(key.get()), true);
        write_file(path_in(member, files::certificate), certificate_pem(certificate.get()));
        write_file(path_in(member, files::permissions_document), permissions);
        write_file(path_in(member, files::permissions),
                   smime_sign(permissions, permissions_ca.get(), permissions_ca_key.get()));
        copy_into(keystore, member, files::identity_ca_certificate);
        copy_into(keystore, member, files::permissions_ca_certificate);
        copy_into(keystore, member, files::governance);
        write_file(path_in(member, files::profile), member_profile_xml(member));
        return member;
    });
}

std::vector<FileVerdict> check_member(const std::string& keystore, const std::string& name)
{
    check_member_name(name);
    const std::string member = (fs::path(keystore) / name).string();
    if (!fs::is_directory(member))
    {
        throw KeystoreError("\"" + member + "\" is not a member folder (enroll \"" + name + "\" first)");
    }
    const CredentialFiles credentials{
        path_in(member, files::identity_ca_certificate), path_in(member, files::certificate),
        path_in(member, files::key),                     path_in(member, files::permissions_ca_certificate),
        path_in(member, files::governance),              path_in(member, files::permissions)};
    std::vector<FileVerdict> verdicts = examine_credentials(credentials, std::nullopt, name);
    // A member folder carries copies of the keystore's CAs: a copy from
    // another keystore makes a member that no one here authenticates.
    for (const char* ca : {files::identity_ca_certificate, files::permissions_ca_certificate})
    {
        for (auto& verdict : verdicts)
        {
            if (verdict.file == path_in(member, ca) && verdict.fault.empty() && fs::exists(path_in(keystore, ca)) &&
                read_file(verdict.file) != read_file(path_in(keystore, ca)))
            {
                verdict.fault = std::string("is not the CA of the keystore \"") + keystore + "\" (" + ca + " differs)";
            }
        }
    }
    FileVerdict profile{path_in(member, files::profile), "", ""};
    try
    {
        const std::string text = read_file(profile.file);
        for (const auto& [property, value] : security_properties(member))
        {
            if (text.find(value) == std::string::npos)
            {
                profile.fault = "does not set " + property + " to \"" + value + "\"";
                break;
            }
        }
        profile.summary = "Fast DDS profile: host-local transport and this folder's credentials";
    }
    catch (const std::exception& error)
    {
        profile.fault = "cannot be read: " + std::string(error.what());
    }
    verdicts.push_back(profile);
    return verdicts;
}

}  // namespace moxel::detail::security
