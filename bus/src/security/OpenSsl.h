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
};

using Bio = std::unique_ptr<BIO, OpenSslFree>;
using Key = std::unique_ptr<EVP_PKEY, OpenSslFree>;
using Certificate = std::unique_ptr<X509, OpenSslFree>;

/// What OpenSSL says of its last failure ("" when it said nothing); clears its queue.
std::string openssl_reason();

/// The whole content of `path`; throws std::runtime_error naming it when it cannot be read.
std::string read_file(const std::string& path);

/// Writes `content` to `path`, readable by its owner alone when `private_file`.
void write_file(const std::string& path, const std::string& content, bool private_file = false);

/// A new ECDSA P-256 key.
Key make_ec_key();

/// The PEM text of `key` (PKCS#8, unencrypted) and of `certificate`.
std::string key_pem(EVP_PKEY* key);
std::string certificate_pem(X509* certificate);

/// The key or the certificate in PEM file `path`; throws naming the file and the reason.
Key load_key(const std::string& path);
Certificate load_certificate(const std::string& path);

/// A certificate for `subject_cn`, valid from a day before now for `days`
/// days: a self-signed CA when `issuer` is null, else signed by `issuer`
/// with `issuer_key`. `not_after` overrides the end (0: from `days`).
Certificate make_certificate(const std::string& subject_cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                             int days, bool is_ca, std::time_t not_after = 0);

/// The subject of `certificate` in RFC 2253 form ("CN=Vesk_Service").
std::string subject_text(X509* certificate);

/// The CN of `certificate`'s subject ("" when none).
std::string common_name(X509* certificate);

/// Why `certificate` does not chain to `ca` or is out of its dates; "" when it is valid.
std::string chain_fault(X509* certificate, X509* ca);

/// `document` signed by `signer` as S/MIME (detached, text), the form that
/// DDS Security readers verify.
std::string smime_sign(const std::string& document, X509* signer, EVP_PKEY* signer_key);

/// The document inside S/MIME text `smime`, verified against `ca`; throws
/// std::runtime_error with the reason when it does not verify.
std::string smime_verify(const std::string& smime, X509* ca);

/// Hex of the SHA-256 of `data`.
std::string sha256_hex(const std::string& data);

}  // namespace moxel::detail::security

namespace moxel::detail::security {

/// The end of `certificate`'s validity, as OpenSSL prints it.
std::string not_after_text(X509* certificate);

/// Whether `certificate` may sign certificates (a CA).
bool is_ca(X509* certificate);

}  // namespace moxel::detail::security
