#include "security/OpenSsl.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace moxel::detail::security {
namespace {

[[noreturn]] void fail(const std::string& what)
{
    const std::string reason = openssl_reason();
    throw std::runtime_error(what + (reason.empty() ? std::string() : ": " + reason));
}

Bio memory_bio(const std::string& content = std::string())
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

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        throw std::runtime_error("cannot read \"" + path + "\": " + std::strerror(errno));
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& content, bool private_file)
{
    const mode_t mode = private_file ? 0600 : 0644;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0)
    {
        throw std::runtime_error("cannot write \"" + path + "\": " + std::strerror(errno));
    }
    // A file that existed keeps its mode through O_CREAT: set it again.
    bool written = ::fchmod(fd, mode) == 0;
    for (std::size_t done = 0; written && done < content.size();)
    {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        written = n > 0;
        done += written ? static_cast<std::size_t>(n) : 0;
    }
    const int error = errno;
    if (::close(fd) != 0 || !written)
    {
        throw std::runtime_error("cannot write \"" + path + "\": " + std::strerror(written ? errno : error));
    }
}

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

Key load_key(const std::string& path)
{
    Bio in = memory_bio(read_file(path));
    Key key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    if (!key)
    {
        fail("\"" + path + "\" holds no readable private key");
    }
    return key;
}

Certificate load_certificate(const std::string& path)
{
    Bio in = memory_bio(read_file(path));
    Certificate certificate(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!certificate)
    {
        fail("\"" + path + "\" holds no readable PEM certificate");
    }
    return certificate;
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
