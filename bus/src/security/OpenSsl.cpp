#include "security/OpenSsl.h"

#include "security/CredentialFile.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace moxel::detail::security {

void fail(const std::string& what)
{
    const std::string reason = openssl_reason();
    throw std::runtime_error(what + (reason.empty() ? std::string() : ": " + reason));
}

Bio memory_bio(const std::string& content)
{
    // A copy: callers pass temporaries, which a read-only buffer would outlive.
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || (!content.empty() && BIO_write(bio.get(), content.data(), static_cast<int>(content.size())) !=
                                         static_cast<int>(content.size())))
    {
        fail("OpenSSL cannot allocate a memory buffer");
    }
    return bio;
}

std::string bio_text(BIO* bio)
{
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

std::string openssl_reason()
{
    std::string reason;
    while (const unsigned long code = ERR_get_error())
    {
        // The first error is the cause; the later ones say where it surfaced.
        if (reason.empty())
        {
            char text[256];
            ERR_error_string_n(code, text, sizeof text);
            reason = text;
        }
    }
    return reason;
}

Key key_from_pem(const std::string& pem, const std::string& path)
{
    Bio in = memory_bio(pem);
    Key key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    if (!key)
    {
        fail("\"" + path + "\" holds no readable private key");
    }
    return key;
}

Key load_key(const std::string& path)
{
    return key_from_pem(read_credential_file(path), path);
}

Key load_private_key(const std::string& path)
{
    return key_from_pem(read_private_file(path), path);
}

namespace {

// The object that `read` (a PEM_read_bio_* function) makes of PEM file `path`.
template <typename Object, typename Read>
Object read_pem(const std::string& path, Read read, const char* what)
{
    Bio in = memory_bio(read_credential_file(path));
    Object object(read(in.get(), nullptr, nullptr, nullptr));
    if (!object)
    {
        fail("\"" + path + "\" holds no readable PEM " + what);
    }
    return object;
}

}  // namespace

Certificate load_certificate(const std::string& path)
{
    return read_pem<Certificate>(path, PEM_read_bio_X509, "certificate");
}

RevocationList load_revocation_list(const std::string& path)
{
    return read_pem<RevocationList>(path, PEM_read_bio_X509_CRL, "certificate revocation list");
}


std::string subject_text(X509* certificate)
{
    Bio out = memory_bio();
    if (X509_NAME_print_ex(out.get(), X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253) < 0)
    {
        fail("OpenSSL cannot print a certificate subject");
    }
    return bio_text(out.get());
}

std::string common_name(X509* certificate)
{
    X509_NAME* name = X509_get_subject_name(certificate);
    const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (index < 0)
    {
        return std::string();
    }
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    std::string text = length > 0 ? std::string(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length)) : "";
    OPENSSL_free(utf8);
    return text;
}

std::string chain_fault(X509* certificate, X509* ca)
{
    std::unique_ptr<X509_STORE, OpenSslFree> store(X509_STORE_new());
    std::unique_ptr<X509_STORE_CTX, OpenSslFree> context(X509_STORE_CTX_new());
    if (!store || !context || X509_STORE_add_cert(store.get(), ca) != 1 ||
        X509_STORE_CTX_init(context.get(), store.get(), certificate, nullptr) != 1)
    {
        return "OpenSSL cannot set up the verification: " + openssl_reason();
    }
    if (X509_verify_cert(context.get()) == 1)
    {
        return std::string();
    }
    return X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
}


std::string smime_verify(const std::string& smime, X509* ca)
{
    Bio in = memory_bio(smime);
    BIO* detached = nullptr;
    std::unique_ptr<PKCS7, OpenSslFree> signature(SMIME_read_PKCS7(in.get(), &detached));
    Bio content(detached);
    if (!signature)
    {
        fail("it is not an S/MIME signed document");
    }
    std::unique_ptr<X509_STORE, OpenSslFree> store(X509_STORE_new());
    if (!store || X509_STORE_add_cert(store.get(), ca) != 1)
    {
        fail("OpenSSL cannot set up the verification");
    }
    Bio out = memory_bio();
    // The same flags as the DDS Security plugins use.
    if (PKCS7_verify(signature.get(), nullptr, store.get(), content.get(), out.get(), PKCS7_TEXT) != 1)
    {
        fail("its signature does not verify against the permissions CA");
    }
    return bio_text(out.get());
}

std::string sha256_hex(const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    {
        fail("OpenSSL cannot compute a SHA-256");
    }
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i)
    {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 0xf];
    }
    return hex;
}

}  // namespace moxel::detail::security

namespace moxel::detail::security {

std::string not_after_text(X509* certificate)
{
    Bio out = memory_bio();
    ASN1_TIME_print(out.get(), X509_get0_notAfter(certificate));
    return bio_text(out.get());
}

bool is_ca(X509* certificate)
{
    return X509_check_ca(certificate) != 0;
}

}  // namespace moxel::detail::security

namespace moxel::detail::security {

std::string revocation_text(X509_CRL* list, X509* certificate)
{
    X509_REVOKED* entry = nullptr;
    if (X509_CRL_get0_by_cert(list, &entry, certificate) != 1 || entry == nullptr)
    {
        return "";
    }
    return asn1_time_text(X509_REVOKED_get0_revocationDate(entry));
}

std::string serial_text(X509* certificate)
{
    BIGNUM* number = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr);
    char* hex = number != nullptr ? BN_bn2hex(number) : nullptr;
    std::string text = hex != nullptr ? hex : "?";
    OPENSSL_free(hex);
    BN_free(number);
    return text;
}

std::string asn1_time_text(const ASN1_TIME* time)
{
    Bio out = memory_bio();
    ASN1_TIME_print(out.get(), time);
    return bio_text(out.get());
}

long long seconds_until(const ASN1_TIME* time)
{
    int days = 0, seconds = 0;
    if (ASN1_TIME_diff(&days, &seconds, nullptr, time) != 1)
    {
        return -1;
    }
    return static_cast<long long>(days) * 24 * 3600 + seconds;
}

}  // namespace moxel::detail::security
