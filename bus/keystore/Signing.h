#pragma once

#include "security/CredentialFile.h"
#include "security/OpenSsl.h"

#include <ctime>
#include <string>

namespace moxel::detail::security {

/// A new ECDSA P-256 key.
Key make_ec_key();

/// The PEM text of `key` (PKCS#8, unencrypted) and of `certificate`.
std::string key_pem(EVP_PKEY* key);
std::string certificate_pem(X509* certificate);

/// A certificate for `subject_cn`, valid from a day before now for `days`
/// days: a self-signed CA when `issuer` is null, else signed by `issuer`
/// with `issuer_key`. `not_after` overrides the end (0: from `days`).
Certificate make_certificate(const std::string& subject_cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                             int days, bool is_ca, std::time_t not_after = 0);

/// `document` signed by `signer` as S/MIME (detached, text), the form that
/// DDS Security readers verify.
std::string smime_sign(const std::string& document, X509* signer, EVP_PKEY* signer_key);

}  // namespace moxel::detail::security
