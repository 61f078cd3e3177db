#include "security/RevocationCheck.h"

#include "security/CredentialFile.h"

#include <filesystem>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace moxel::detail::security {
namespace {

namespace fs = std::filesystem;

// Why `list` was not signed by `ca`; "" when it was. Its dates do not count.
std::string signature_fault(X509_CRL* list, X509* ca)
{
    if (X509_NAME_cmp(X509_CRL_get_issuer(list), X509_get_subject_name(ca)) != 0)
    {
        return "is a revocation list of another issuer than the identity CA " + subject_text(ca);
    }
    EVP_PKEY* ca_key = X509_get0_pubkey(ca);
    if (ca_key == nullptr || X509_CRL_verify(list, ca_key) != 1)
    {
        openssl_reason();
        return "is a revocation list whose signature does not verify against the identity CA " + subject_text(ca);
    }
    return "";
}

/// The newest list a member keeps: none, one, or what is wrong with the file.
struct KeptList
{
    std::string file;
    RevocationList list;
    std::string fault;
};

KeptList kept_list(X509* identity_ca, const std::string& memory_folder)
{
    KeptList kept;
    if (memory_folder.empty())
    {
        return kept;
    }
    kept.file = newest_list_file(memory_folder, identity_ca);
    if (!something_at(kept.file))
    {
        // Nothing kept yet; a folder that others may write would let them put a list there first.
        kept.fault = reason_about(folders_fault(kept.file), kept.file);
        return kept;
    }
    try
    {
        kept.list = load_revocation_list(kept.file);
        kept.fault = signature_fault(kept.list.get(), identity_ca);
    }
    catch (const std::exception& failure)
    {
        kept.fault = reason_about(failure.what(), kept.file);
    }
    if (!kept.fault.empty())
    {
        // Only the bus writes it, whole or not at all: anything else there was put there.
        kept.fault = "cannot be the newest revocation list this member took, which the bus keeps there: " + kept.fault;
        kept.list.reset();
    }
    return kept;
}

}  // namespace

ListAge age_of(X509_CRL* list)
{
    ListAge age;
    ASN1_INTEGER* number = static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(list, NID_crl_number, nullptr, nullptr));
    uint64_t value = 0;
    if (number != nullptr && ASN1_INTEGER_get_uint64(&value, number) == 1)
    {
        age.number = value;
    }
    ASN1_INTEGER_free(number);
    struct tm issued{};
    if (const ASN1_TIME* time = X509_CRL_get0_lastUpdate(list); time != nullptr && ASN1_TIME_to_tm(time, &issued) == 1)
    {
        age.issued = timegm(&issued);
    }
    return age;
}

bool older_than(const ListAge& list, const ListAge& seen)
{
    if (list.number && seen.number && *list.number != *seen.number)
    {
        return *list.number < *seen.number;
    }
    return list.issued < seen.issued;
}

std::string list_text(X509_CRL* list)
{
    const ListAge age = age_of(list);
    const std::string revoked = std::to_string(sk_X509_REVOKED_num(X509_CRL_get_REVOKED(list))) + " revoked";
    if (age.number)
    {
        return "number " + std::to_string(*age.number) + " (" + revoked + ")";
    }
    return "without a number, of " + asn1_time_text(X509_CRL_get0_lastUpdate(list)) + " (" + revoked + ")";
}

std::string list_pem(X509_CRL* list)
{
    Bio out = memory_bio();
    if (PEM_write_bio_X509_CRL(out.get(), list) != 1)
    {
        fail("OpenSSL cannot write a revocation list");
    }
    return bio_text(out.get());
}

std::string revocation_list_fault(X509_CRL* list, X509* ca)
{
    if (std::string fault = signature_fault(list, ca); !fault.empty())
    {
        return fault;
    }
    const ASN1_TIME* next_update = X509_CRL_get0_nextUpdate(list);
    if (next_update != nullptr && seconds_until(next_update) < 0)
    {
        // Fast DDS then fails every certificate check with "CRL has expired".
        return "is a revocation list past its next update (" + asn1_time_text(next_update) +
               "): every handshake would fail; revoke again or renew the list with moxel security revoke";
    }
    return "";
}

std::string newest_list_file(const std::string& folder, X509* identity_ca)
{
    unsigned char* der = nullptr;
    const int length = i2d_X509(identity_ca, &der);
    const std::string bytes = length > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(length)) : "";
    OPENSSL_free(der);
    return (fs::path(folder) / ("newest_identity_crl." + sha256_hex(bytes).substr(0, 16) + ".pem")).string();
}

ListCheck check_revocation_list(const std::string& list_file, X509* identity_ca, const std::string& memory_folder)
{
    ListCheck check;
    KeptList kept = kept_list(identity_ca, memory_folder);
    if (!kept.fault.empty())
    {
        check.verdict = {kept.file, kept.fault, ""};
        return check;
    }
    if (list_file.empty())
    {
        if (kept.list)
        {
            // Taking no list at all would take back every revocation.
            check.verdict = {kept.file,
                             "is the newest revocation list this member took, " + list_text(kept.list.get()) +
                                 ", but its credentials name no list now: put the keystore's " + files::identity_crl +
                                 " back in the member folder",
                             ""};
        }
        return check;
    }
    check.verdict.file = list_file;
    try
    {
        RevocationList list = load_revocation_list(list_file);
        check.verdict.fault = revocation_list_fault(list.get(), identity_ca);
        if (check.verdict.fault.empty() && kept.list && older_than(age_of(list.get()), age_of(kept.list.get())))
        {
            check.verdict.fault = "is revocation list " + list_text(list.get()) + ", older than " +
                                  list_text(kept.list.get()) + " that this member took before (kept in \"" +
                                  kept.file + "\"): an older list takes revocations back; put the keystore's " +
                                  files::identity_crl + " in its place";
        }
        if (check.verdict.fault.empty())
        {
            check.verdict.summary = "revocation list " + list_text(list.get()) + " of the identity CA, next update " +
                                    asn1_time_text(X509_CRL_get0_nextUpdate(list.get()));
            check.list = std::move(list);
        }
    }
    catch (const std::exception& failure)
    {
        check.verdict.fault = reason_about(failure.what(), list_file);
    }
    return check;
}

std::string remember_revocation_list(const std::string& list_file, X509* identity_ca, const std::string& memory_folder)
{
    if (list_file.empty() || memory_folder.empty())
    {
        return "";
    }
    const std::string kept_file = newest_list_file(memory_folder, identity_ca);
    try
    {
        const RevocationList list = load_revocation_list(list_file);
        if (!revocation_list_fault(list.get(), identity_ca).empty())
        {
            return "";
        }
        const KeptList kept = kept_list(identity_ca, memory_folder);
        if (kept.list && !older_than(age_of(kept.list.get()), age_of(list.get())))
        {
            return "";
        }
        write_credential_file(kept_file, list_pem(list.get()), true);
        return "";
    }
    catch (const std::exception& failure)
    {
        return "cannot keep the newest revocation list this member took in \"" + kept_file + "\": " + failure.what();
    }
}

}  // namespace moxel::detail::security
