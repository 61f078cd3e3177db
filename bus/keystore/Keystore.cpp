#include "Keystore.h"

#include "DocumentWriting.h"
#include "security/CredentialFile.h"
#include "security/Credentials.h"
#include "security/Documents.h"
#include "security/OpenSsl.h"
#include "security/RevocationCheck.h"
#include "Signing.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <sys/stat.h>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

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
    write_credential_file(path_in(to_directory, file), read_credential_file(path_in(from_directory, file)));
}

void make_ca(const std::string& directory, const char* certificate_file, const char* key_file, const char* cn)
{
    const Key key = make_ec_key();
    const Certificate certificate = make_certificate(cn, key.get(), nullptr, nullptr, 3650, true);
    write_credential_file(path_in(directory, key_file), key_pem(key.get()), true);
    write_credential_file(path_in(directory, certificate_file), certificate_pem(certificate.get()));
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
        write_credential_file(path_in(directory, files::governance_document), governance);
        write_credential_file(path_in(directory, files::governance),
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
    // Past 9999-12-31 a certificate cannot state its end (nor OpenSSL make one).
    constexpr std::time_t last_certificate_time = 253402300799;
    if (enrolment.not_after == 0 &&
        std::time(nullptr) + static_cast<std::time_t>(enrolment.days) * 24 * 3600 > last_certificate_time)
    {
        throw KeystoreError("--days " + std::to_string(enrolment.days) +
                            " ends after the year 9999, which no certificate can state");
    }
    return as_keystore_error<std::string>([&] {
        const Certificate identity_ca = load_certificate(path_in(keystore, files::identity_ca_certificate));
        const Key identity_ca_key = load_ca_key(path_in(keystore, files::identity_ca_key));
        const Certificate permissions_ca = load_certificate(path_in(keystore, files::permissions_ca_certificate));
        const Key permissions_ca_key = load_ca_key(path_in(keystore, files::permissions_ca_key));
        read_credential_file(path_in(keystore, files::governance));

        // Everything is made before the folder is: a failed enrolment leaves nothing behind.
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
        const std::string signed_permissions = smime_sign(permissions, permissions_ca.get(), permissions_ca_key.get());

        const std::string member = (fs::path(keystore) / name).string();
        const bool existed = fs::exists(member);
        try
        {
            make_private_directory(member);
            write_credential_file(path_in(member, files::key), key_pem(key.get()), true);
            write_credential_file(path_in(member, files::certificate), certificate_pem(certificate.get()));
            write_credential_file(path_in(member, files::permissions_document), permissions);
            write_credential_file(path_in(member, files::permissions), signed_permissions);
            copy_into(keystore, member, files::identity_ca_certificate);
            copy_into(keystore, member, files::permissions_ca_certificate);
            copy_into(keystore, member, files::governance);
            if (fs::exists(path_in(keystore, files::identity_crl)))
            {
                copy_into(keystore, member, files::identity_crl);
            }
            write_credential_file(path_in(member, files::profile), member_profile_xml(member));
        }
        catch (...)
        {
            if (!existed)
            {
                std::error_code ignored;
                fs::remove_all(member, ignored);
            }
            throw;
        }
        return member;
    });
}

namespace {

constexpr const char* retired_folder = "retired";

// The folder of enrolled member `name`, or a KeystoreError saying it is none.
std::string member_folder(const std::string& keystore, const std::string& name)
{
    check_member_name(name);
    if (!fs::exists(path_in(keystore, files::identity_ca_certificate)))
    {
        throw KeystoreError("\"" + keystore + "\" is no keystore: it has no " + files::identity_ca_certificate +
                            " (make one with moxel security init)");
    }
    const std::string member = (fs::path(keystore) / name).string();
    if (!fs::exists(path_in(member, files::certificate)))
    {
        throw KeystoreError("\"" + name + "\" is not a member of the keystore \"" + keystore + "\" (it has no " +
                            path_in(member, files::certificate) + ")");
    }
    return member;
}

// The identity CA's key, or a KeystoreError saying this keystore is not the authority's.
Key authority_key(const std::string& keystore, const char* key_file, const char* role)
{
    const std::string path = path_in(keystore, key_file);
    if (!fs::exists(path))
    {
        throw KeystoreError("\"" + keystore + "\" holds no " + role + " key (" + key_file +
                            "): only the keystore of the authority that made it can do this");
    }
    return load_ca_key(path);
}

// The keystore's revocation list, verified against its identity CA; null when it has none.
RevocationList current_list(const std::string& keystore, X509* identity_ca)
{
    const std::string path = path_in(keystore, files::identity_crl);
    if (!fs::exists(path))
    {
        return nullptr;
    }
    RevocationList list = load_revocation_list(path);
    if (X509_CRL_verify(list.get(), X509_get0_pubkey(identity_ca)) != 1)
    {
        openssl_reason();
        throw KeystoreError("the revocation list \"" + path +
                            "\" does not verify against the identity CA: it was not made by this keystore");
    }
    return list;
}

// The certificates ever given to a member: its current one and those its renewals retired.
std::vector<Certificate> issued_certificates(const std::string& member)
{
    std::vector<Certificate> certificates;
    certificates.push_back(load_certificate(path_in(member, files::certificate)));
    const fs::path retired = fs::path(member) / retired_folder;
    std::error_code error;
    if (fs::is_directory(retired, error))
    {
        for (const auto& entry : fs::directory_iterator(retired))
        {
            certificates.push_back(load_certificate(entry.path().string()));
        }
    }
    return certificates;
}

RevocationList make_list(X509* ca, EVP_PKEY* ca_key, X509_CRL* previous, const std::vector<X509*>& revoked)
{
    RevocationList list(X509_CRL_new());
    std::unique_ptr<ASN1_TIME, void (*)(ASN1_TIME*)> now(ASN1_TIME_set(nullptr, std::time(nullptr)), ASN1_TIME_free);
    std::unique_ptr<ASN1_INTEGER, void (*)(ASN1_INTEGER*)> number(ASN1_INTEGER_new(), ASN1_INTEGER_free);
    if (!list || !now || !number || X509_CRL_set_version(list.get(), X509_CRL_VERSION_2) != 1 ||
        X509_CRL_set_issuer_name(list.get(), X509_get_subject_name(ca)) != 1 ||
        X509_CRL_set1_lastUpdate(list.get(), now.get()) != 1 ||
        // Members cannot fetch a newer list, and past its next update Fast
        // DDS fails every handshake ("CRL has expired"): it lasts as the CA does.
        X509_CRL_set1_nextUpdate(list.get(), X509_get0_notAfter(ca)) != 1 ||
        ASN1_INTEGER_set_uint64(number.get(), (previous != nullptr ? age_of(previous).number.value_or(0) : 0) + 1) != 1 ||
        X509_CRL_add1_ext_i2d(list.get(), NID_crl_number, number.get(), 0, 0) != 1)
    {
        fail("OpenSSL cannot fill in the revocation list");
    }
    if (previous != nullptr)
    {
        STACK_OF(X509_REVOKED)* entries = X509_CRL_get_REVOKED(previous);
        for (int i = 0; i < sk_X509_REVOKED_num(entries); ++i)
        {
            X509_REVOKED* copy = X509_REVOKED_dup(sk_X509_REVOKED_value(entries, i));
            if (copy == nullptr || X509_CRL_add0_revoked(list.get(), copy) != 1)
            {
                X509_REVOKED_free(copy);
                fail("OpenSSL cannot copy the revocation list's entries");
            }
        }
    }
    for (X509* certificate : revoked)
    {
        X509_REVOKED* entry = X509_REVOKED_new();
        if (entry == nullptr || X509_REVOKED_set_serialNumber(entry, X509_get_serialNumber(certificate)) != 1 ||
            X509_REVOKED_set_revocationDate(entry, now.get()) != 1 || X509_CRL_add0_revoked(list.get(), entry) != 1)
        {
            X509_REVOKED_free(entry);
            fail("OpenSSL cannot add a certificate to the revocation list");
        }
    }
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, ca, nullptr, nullptr, list.get(), 0);
    X509_EXTENSION* authority = X509V3_EXT_conf_nid(nullptr, &context, NID_authority_key_identifier, "keyid:always");
    const bool identified = authority != nullptr && X509_CRL_add_ext(list.get(), authority, -1) == 1;
    X509_EXTENSION_free(authority);
    if (!identified || X509_CRL_sort(list.get()) != 1 || X509_CRL_sign(list.get(), ca_key, EVP_sha256()) == 0)
    {
        fail("OpenSSL cannot sign the revocation list");
    }
    return list;
}

// Replaces the text of element `name` in `xml`.
void set_element(std::string& xml, const std::string& name, const std::string& value, const std::string& file)
{
    const std::string open = "<" + name + ">", close = "</" + name + ">";
    const auto start = xml.find(open);
    const auto end = start == std::string::npos ? start : xml.find(close, start);
    if (end == std::string::npos)
    {
        throw KeystoreError("\"" + file + "\" has no " + open + " to renew");
    }
    xml.replace(start + open.size(), end - start - open.size(), value);
}

// A member's list must be the keystore's: an older one takes revocations
// back, and none at all takes back every one.
void compare_with_keystore_list(std::vector<FileVerdict>& verdicts, const std::string& keystore,
                                const std::string& member)
{
    const std::string own = path_in(keystore, files::identity_crl);
    const std::string copy = path_in(member, files::identity_crl);
    const auto verdict = std::find_if(verdicts.begin(), verdicts.end(), [&](const auto& v) { return v.file == copy; });
    const bool valid_copy = verdict != verdicts.end() && verdict->fault.empty();
    if (!something_at(own))
    {
        if (valid_copy)
        {
            verdict->fault = "is a list of the identity CA, but the keystore has none (\"" + own +
                             "\" is missing): copy it back into the keystore before revoking again, or members "
                             "that took this list will refuse the next one";
            verdict->summary.clear();
        }
        return;
    }
    if (verdict != verdicts.end() && !valid_copy)
    {
        return;
    }
    std::string fault;
    try
    {
        const RevocationList keystore_list = load_revocation_list(own);
        const std::string theirs = "the keystore's list " + list_text(keystore_list.get()) + " in \"" + own + "\"";
        if (verdict == verdicts.end())
        {
            fault = "is missing, while " + theirs + " revokes members: copy it in (moxel security revoke gives "
                    "every member folder the list)";
        }
        else if (read_credential_file(copy) == read_credential_file(own))
        {
            return;
        }
        else
        {
            const RevocationList list = load_revocation_list(copy);
            const std::string mine = "is revocation list " + list_text(list.get());
            const ListAge age = age_of(list.get()), keystore_age = age_of(keystore_list.get());
            fault = older_than(age, keystore_age)
                        ? mine + ", older than " + theirs + ": an older list takes revocations back; copy the keystore's in"
                    : older_than(keystore_age, age)
                        ? mine + ", newer than " + theirs +
                              ": the keystore's is an older list put back; copy this one into the keystore before "
                              "revoking again"
                        : mine + ", which differs from " + theirs + ": copy the keystore's in";
        }
    }
    catch (const std::exception& error)
    {
        fault = "cannot be compared with the keystore's list: " + std::string(error.what());
    }
    if (fault.empty())
    {
        return;
    }
    if (verdict == verdicts.end())
    {
        // Beside the identity CA, where the list's verdict would be.
        verdicts.insert(verdicts.begin() + (verdicts.empty() ? 0 : 1), {copy, fault, ""});
        return;
    }
    verdict->fault = fault;
    verdict->summary.clear();
}

}  // namespace

std::string revoke_member(const std::string& keystore, const std::string& name)
{
    const std::string member = member_folder(keystore, name);
    return as_keystore_error<std::string>([&] {
        const Certificate identity_ca = load_certificate(path_in(keystore, files::identity_ca_certificate));
        const Key identity_ca_key = authority_key(keystore, files::identity_ca_key, "identity CA");
        const RevocationList previous = current_list(keystore, identity_ca.get());
        std::vector<Certificate> certificates = issued_certificates(member);
        std::vector<X509*> revoked;
        for (const auto& certificate : certificates)
        {
            if (!previous || revocation_text(previous.get(), certificate.get()).empty())
            {
                revoked.push_back(certificate.get());
            }
        }
        if (revoked.empty())
        {
            throw KeystoreError("\"" + name + "\" is already revoked in \"" + path_in(keystore, files::identity_crl) +
                                "\"; nothing was changed");
        }
        const RevocationList list = make_list(identity_ca.get(), identity_ca_key.get(), previous.get(), revoked);
        const std::string text = list_pem(list.get());
        // Every member gets the list and a profile that names it; the
        // keystore's own copy last, so that a revocation that fails half-way
        // is not yet on record and can be run again.
        for (const auto& entry : fs::directory_iterator(keystore))
        {
            const std::string folder = entry.path().string();
            if (entry.is_directory() && fs::exists(path_in(folder, files::certificate)))
            {
                write_credential_file(path_in(folder, files::identity_crl), text);
                write_credential_file(path_in(folder, files::profile), member_profile_xml(folder));
            }
        }
        write_credential_file(path_in(keystore, files::identity_crl), text);
        return path_in(keystore, files::identity_crl);
    });
}

void renew_member(const std::string& keystore, const std::string& name, int days)
{
    const std::string member = member_folder(keystore, name);
    if (days <= 0)
    {
        throw KeystoreError("--days " + std::to_string(days) + " is not a positive number of days");
    }
    as_keystore_error<void>([&] {
        const Certificate identity_ca = load_certificate(path_in(keystore, files::identity_ca_certificate));
        const Key identity_ca_key = authority_key(keystore, files::identity_ca_key, "identity CA");
        const Certificate permissions_ca = load_certificate(path_in(keystore, files::permissions_ca_certificate));
        const Key permissions_ca_key = authority_key(keystore, files::permissions_ca_key, "permissions CA");
        const Certificate old = load_certificate(path_in(member, files::certificate));
        const RevocationList list = current_list(keystore, identity_ca.get());
        if (list && !revocation_text(list.get(), old.get()).empty())
        {
            throw KeystoreError("\"" + name + "\" is revoked (in \"" + path_in(keystore, files::identity_crl) +
                                "\"), so it cannot be renewed; enroll a member of another name instead");
        }
        // From the signed document, verified: an edit of permissions.xml is never signed on the way.
        const std::string permissions_file = path_in(member, files::permissions_document);
        std::string permissions =
            smime_verify(read_credential_file(path_in(member, files::permissions)), permissions_ca.get());
        if (!find_grant(permissions, subject_text(old.get())))
        {
            throw KeystoreError("\"" + permissions_file + "\" has no grant for \"" + subject_text(old.get()) +
                                "\" to renew");
        }
        const std::time_t now = std::time(nullptr);
        set_element(permissions, "not_before", local_time_text(now - 24 * 3600), permissions_file);
        set_element(permissions, "not_after", local_time_text(now + static_cast<std::time_t>(days) * 24 * 3600),
                    permissions_file);
        const Key key = make_ec_key();
        const Certificate certificate = make_certificate(name, key.get(), identity_ca.get(), identity_ca_key.get(), days,
                                                         false);
        const std::string signed_permissions = smime_sign(permissions, permissions_ca.get(), permissions_ca_key.get());

        // The old certificate stays on record: revoking the name revokes it too.
        const std::string retired = (fs::path(member) / retired_folder).string();
        make_private_directory(retired);
        write_credential_file(path_in(retired, (serial_text(old.get()) + ".cert.pem").c_str()), certificate_pem(old.get()));
        write_credential_file(path_in(member, files::key), key_pem(key.get()), true);
        write_credential_file(path_in(member, files::certificate), certificate_pem(certificate.get()));
        write_credential_file(permissions_file, permissions);
        write_credential_file(path_in(member, files::permissions), signed_permissions);
    });
}

std::vector<FileVerdict> expiring_soon(const std::string& keystore, const std::string& name, std::time_t within)
{
    const std::string member = member_folder(keystore, name);
    std::vector<FileVerdict> warnings;
    const auto days_text = [](long long seconds) {
        // Days begun count: a certificate made for 10 days ends "in 10 days" however many seconds ago.
        const long long days = (seconds + 24 * 3600 - 1) / (24 * 3600);
        return days <= 1 ? std::string("within a day") : "in " + std::to_string(days) + " days";
    };
    const auto check_time = [&](const std::string& file, const char* what, const ASN1_TIME* end) {
        const long long left = seconds_until(end);
        if (left >= 0 && left < within)
        {
            warnings.push_back({file, std::string(what) + " ends " + days_text(left) + " (" + asn1_time_text(end) + ")", ""});
        }
    };
    for (const char* ca : {files::identity_ca_certificate, files::permissions_ca_certificate, files::certificate})
    {
        try
        {
            const Certificate certificate = load_certificate(path_in(member, ca));
            check_time(path_in(member, ca), "its certificate", X509_get0_notAfter(certificate.get()));
        }
        catch (const std::exception&)
        {
            // check_member says what is wrong with an unreadable file.
        }
    }
    try
    {
        const Certificate certificate = load_certificate(path_in(member, files::certificate));
        const auto grant = find_grant(read_credential_file(path_in(member, files::permissions_document)),
                                      subject_text(certificate.get()));
        const long long left = grant ? static_cast<long long>(grant->not_after - std::time(nullptr)) : -1;
        if (left >= 0 && left < within)
        {
            warnings.push_back({path_in(member, files::permissions),
                                "its grant ends " + days_text(left) + " (" + local_time_text(grant->not_after, "%Y-%m-%d %H:%M:%S") + ")", ""});
        }
        if (fs::exists(path_in(member, files::identity_crl)))
        {
            const RevocationList list = load_revocation_list(path_in(member, files::identity_crl));
            if (const ASN1_TIME* next = X509_CRL_get0_nextUpdate(list.get()))
            {
                check_time(path_in(member, files::identity_crl), "its next update", next);
            }
        }
    }
    catch (const std::exception&)
    {
    }
    return warnings;
}

std::vector<FileVerdict> check_member(const std::string& keystore, const std::string& name)
{
    check_member_name(name);
    const std::string member = (fs::path(keystore) / name).string();
    if (!fs::is_directory(member))
    {
        throw KeystoreError("\"" + member + "\" is not a member folder (enroll \"" + name + "\" first)");
    }
    CredentialFiles credentials{
        path_in(member, files::identity_ca_certificate), path_in(member, files::certificate),
        path_in(member, files::key),                     path_in(member, files::permissions_ca_certificate),
        path_in(member, files::governance),              path_in(member, files::permissions), "", member};
    if (something_at(path_in(member, files::identity_crl)))
    {
        credentials.identity_crl = path_in(member, files::identity_crl);
    }
    std::vector<FileVerdict> verdicts = examine_credentials(credentials, std::nullopt, name);
    compare_with_keystore_list(verdicts, keystore, member);
    // A member folder carries copies of the keystore's CAs: a copy from
    // another keystore makes a member that no one here authenticates.
    for (const char* ca : {files::identity_ca_certificate, files::permissions_ca_certificate})
    {
        for (auto& verdict : verdicts)
        {
            if (verdict.file == path_in(member, ca) && verdict.fault.empty() && fs::exists(path_in(keystore, ca)) &&
                read_credential_file(verdict.file) != read_credential_file(path_in(keystore, ca)))
            {
                verdict.fault = std::string("is not the CA of the keystore \"") + keystore + "\" (" + ca + " differs)";
            }
        }
    }
    FileVerdict profile{path_in(member, files::profile), "", ""};
    try
    {
        const std::string text = read_credential_file(profile.file);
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
