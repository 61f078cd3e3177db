#include "Signing.h"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace moxel::detail::security {
namespace {

void add_extension(X509* certificate, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr || X509_add_ext(certificate, extension, -1) != 1)
    {
        X509_EXTENSION_free(extension);
        fail(std::string("OpenSSL cannot add the certificate extension ") + OBJ_nid2sn(nid));
    }
    X509_EXTENSION_free(extension);
}

}  // namespace

Key make_ec_key()
{
    Key key(EVP_EC_gen("P-256"));
    if (!key)
    {
        fail("OpenSSL cannot make an ECDSA P-256 key");
    }
    return key;
}

std::string key_pem(EVP_PKEY* key)
{
    Bio out = memory_bio();
    if (PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    {
        fail("OpenSSL cannot write a private key");
    }
    return bio_text(out.get());
}

std::string certificate_pem(X509* certificate)
{
    Bio out = memory_bio();
    if (PEM_write_bio_X509(out.get(), certificate) != 1)
    {
        fail("OpenSSL cannot write a certificate");
    }
    return bio_text(out.get());
}

Certificate make_certificate(const std::string& subject_cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                             int days, bool is_ca, std::time_t not_after)
{
    Certificate certificate(X509_new());
    if (!certificate)
    {
        fail("OpenSSL cannot allocate a certificate");
    }
    X509* cert = certificate.get();
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1)
    {
        fail("OpenSSL cannot draw a serial number");
    }
    serial[0] &= 0x7f;  // a positive serial
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    const bool serial_set = number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert)) != nullptr;
    BN_free(number);

    X509_NAME* name = X509_get_subject_name(cert);
    const bool named = X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                                  reinterpret_cast<const unsigned char*>(subject_cn.c_str()), -1, -1,
                                                  0) == 1;
    // Validity checkers elsewhere may compare in local time: a day's margin.
    const bool dated = X509_gmtime_adj(X509_getm_notBefore(cert), -24L * 3600) != nullptr &&
                       (not_after != 0 ? X509_time_adj_ex(X509_getm_notAfter(cert), 0, 0, &not_after)
                                       : X509_time_adj_ex(X509_getm_notAfter(cert), days, 0, nullptr)) != nullptr;
    if (!serial_set || !named || !dated || X509_set_version(cert, 2) != 1 || X509_set_pubkey(cert, key) != 1 ||
        X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name) != 1)
    {
        fail("OpenSSL cannot fill in the certificate for \"" + subject_cn + "\"");
    }
    X509* signer = issuer != nullptr ? issuer : cert;
    add_extension(cert, signer, NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    // S/MIME verification of the signed documents needs digitalSignature on the CA too.
    add_extension(cert, signer, NID_key_usage,
                  is_ca ? "critical,keyCertSign,cRLSign,digitalSignature" : "critical,digitalSignature,keyAgreement");
    add_extension(cert, signer, NID_subject_key_identifier, "hash");
    add_extension(cert, signer, NID_authority_key_identifier, "keyid:always");
    if (X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0)
    {
        fail("OpenSSL cannot sign the certificate for \"" + subject_cn + "\"");
    }
    return certificate;
}

std::string smime_sign(const std::string& document, X509* signer, EVP_PKEY* signer_key)
{
    constexpr int flags = PKCS7_DETACHED | PKCS7_TEXT;
    Bio data = memory_bio(document);
    std::unique_ptr<PKCS7, OpenSslFree> signature(PKCS7_sign(signer, signer_key, nullptr, data.get(), flags));
    if (!signature)
    {
        fail("OpenSSL cannot sign the document");
    }
    // The signing read `data` to its end; the S/MIME text carries the document again.
    Bio content = memory_bio(document);
    Bio out = memory_bio();
    if (SMIME_write_PKCS7(out.get(), signature.get(), content.get(), flags) != 1)
    {
        fail("OpenSSL cannot write the signed document");
    }
    return bio_text(out.get());
}

}  // namespace moxel::detail::security
