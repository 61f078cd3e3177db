#pragma once

#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

namespace moxel::detail::security {

/// OpenSSL objects owned the way the rest of the bus owns its entities: the
/// handle frees them, so a check that fails half-way leaks nothing.
struct OpenSslFree
{
    void operator()(BIO* bio) const { BIO_free_all(bio); }
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(X509* certificate) const { X509_free(certificate); }
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
    void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
    void operator()(PKCS7* document) const { PKCS7_free(document); }
    void operator()(X509_CRL* list) const { X509_CRL_free(list); }
};

using Bio = std::unique_ptr<BIO, OpenSslFree>;
using Key = std::unique_ptr<EVP_PKEY, OpenSslFree>;
using Certificate = std::unique_ptr<X509, OpenSslFree>;
using RevocationList = std::unique_ptr<X509_CRL, OpenSslFree>;

/// What OpenSSL says of its last failure ("" when it said nothing); clears its queue.
std::string openssl_reason();

/// Throws std::runtime_error with `what` and OpenSSL's reason.
[[noreturn]] void fail(const std::string& what);

/// A memory BIO holding a copy of `content`, and the text a memory BIO holds.
Bio memory_bio(const std::string& content = std::string());
std::string bio_text(BIO* bio);

/// The key or the certificate in PEM file `path`; throws naming the file and the reason.
Key load_key(const std::string& path);
Certificate load_certificate(const std::string& path);

/// The key in private file `path` (read_private_file), or a throw naming it.
Key load_private_key(const std::string& path);

/// The subject of `certificate` in RFC 2253 form ("CN=Vesk_Service").
std::string subject_text(X509* certificate);

/// The CN of `certificate`'s subject ("" when none).
std::string common_name(X509* certificate);

/// Why `certificate` does not chain to `ca` or is out of its dates; "" when it is valid.
std::string chain_fault(X509* certificate, X509* ca);

/// The document inside S/MIME text `smime`, verified against `ca`; throws
/// std::runtime_error with the reason when it does not verify.
std::string smime_verify(const std::string& smime, X509* ca);

/// Hex of the SHA-256 of `data`.
std::string sha256_hex(const std::string& data);

/// The end of `certificate`'s validity, as OpenSSL prints it.
std::string not_after_text(X509* certificate);

/// Whether `certificate` may sign certificates (a CA).
bool is_ca(X509* certificate);

/// The certificate revocation list in PEM file `path`; throws naming the file.
RevocationList load_revocation_list(const std::string& path);

/// When `list` revoked `certificate` ("" when it does not list it).
std::string revocation_text(X509_CRL* list, X509* certificate);

/// The serial number of `certificate` in hex.
std::string serial_text(X509* certificate);

/// The time `time` as OpenSSL prints it ("Dec 25 14:00:00 2027 GMT").
std::string asn1_time_text(const ASN1_TIME* time);

/// Seconds from now to `time` (negative when it is past).
long long seconds_until(const ASN1_TIME* time);

}  // namespace moxel::detail::security
