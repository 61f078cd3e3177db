#include "security/Credentials.h"

#include "common/UserData.h"
#include "moxel/Errors.h"
#include "security/CredentialFile.h"
#include "security/OpenSsl.h"
#include "security/RevocationCheck.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <unistd.h>

#include <openssl/x509.h>

namespace moxel::detail::security {
namespace {

using eprosima::fastdds::dds::DomainParticipantQos;

constexpr const char* auth_prefix = "dds.sec.auth.builtin.PKI-DH.";
constexpr const char* access_prefix = "dds.sec.access.builtin.Access-Permissions.";
constexpr const char* file_scheme = "file://";

const std::string* property(const DomainParticipantQos& qos, const std::string& name)
{
    for (const auto& entry : qos.properties().properties())
    {
        if (entry.name() == name)
        {
            return &entry.value();
        }
    }
    return nullptr;
}

std::string file_property(const DomainParticipantQos& qos, const std::string& name)
{
    const std::string* value = property(qos, name);
    if (value == nullptr)
    {
        throw moxel::CredentialError("the participant's security properties lack \"" + name + "\"");
    }
    // "file:" and "file://" name the same absolute path.
    if (value->compare(0, 7, file_scheme) == 0)
    {
        return value->substr(7);
    }
    if (value->compare(0, 5, "file:") == 0)
    {
        return value->substr(5);
    }
    throw moxel::CredentialError("the security property \"" + name + "\" is \"" + *value +
                             "\", not a file: URI (the bus checks only credentials in files)");
}

// Runs `step`; its throw becomes the verdict's fault.
template <typename Step>
bool checked(FileVerdict& verdict, Step&& step)
{
    try
    {
        step();
        return verdict.fault.empty();
    }
    catch (const std::exception& error)
    {
        verdict.fault = error.what();
        return false;
    }
}

std::string names_text(const std::vector<std::string>& names)
{
    std::string text;
    for (const auto& name : names)
    {
        text += (text.empty() ? "" : ", ") + name;
    }
    return text.empty() ? "nothing" : text;
}

std::string date_text(std::time_t time)
{
    return local_time_text(time, "%Y-%m-%d %H:%M:%S");
}

/// The checks of one participant's credential files, one step a file, in
/// the order of the chain: each step's verdict, and what later steps need.
class Examination
{
public:
    Examination(const CredentialFiles& files, std::optional<uint32_t> domain, std::string expected_cn)
        : files_(files), domain_(domain), expected_cn_(std::move(expected_cn))
    {
    }

    std::vector<FileVerdict> run(SecureIdentity* identity)
    {
        identity_ca_ = ca(files_.identity_ca, "identity CA");
        if (!files_.identity_crl.empty() || !files_.revocation_memory.empty())
        {
            revocation_list();
        }
        certificate();
        key();
        permissions_ca_ = ca(files_.permissions_ca, "permissions CA");
        governance();
        permissions(identity);
        if (identity != nullptr)
        {
            identity->subject = subject_;
            identity->common_name = certificate_ ? common_name(certificate_.get()) : std::string();
            identity->permissions_file = files_.permissions;
            identity->domain = domain_.value_or(0);
            identity->governance_hash = governance_hash_;
            if (revocation_list_)
            {
                identity->revocation_list_text = list_text(revocation_list_.get());
                identity->revocation_list_age = age_of(revocation_list_.get());
            }
        }
        return std::move(verdicts_);
    }

private:
    FileVerdict& next(const std::string& file)
    {
        verdicts_.push_back({file, "", ""});
        return verdicts_.back();
    }

    /// A self-signed CA certificate in `file`; null when it is not one.
    Certificate ca(const std::string& file, const char* role)
    {
        Certificate ca;
        FileVerdict& verdict = next(file);
        checked(verdict, [&] {
            ca = load_certificate(file);
            if (!is_ca(ca.get()))
            {
                verdict.fault = std::string("is no CA certificate (it lacks basicConstraints CA:TRUE), so it cannot be the ") + role;
                return;
            }
            const std::string fault = chain_fault(ca.get(), ca.get());
            if (!fault.empty())
            {
                verdict.fault = "is not a valid self-signed " + std::string(role) + ": " + fault;
                return;
            }
            verdict.summary = std::string(role) + " " + subject_text(ca.get()) + ", valid until " + not_after_text(ca.get());
        });
        if (!verdict.fault.empty())
        {
            verdict.fault = reason_about(verdict.fault, file);
            ca.reset();
        }
        return ca;
    }

    /// The identity CA's list, signed by it, current and not older than the
    /// newest the member took; revocation_list_ stays null when it is not.
    void revocation_list()
    {
        if (!identity_ca_)
        {
            if (!files_.identity_crl.empty())
            {
                next(files_.identity_crl).fault = "cannot be checked: its identity CA is not valid";
            }
            return;
        }
        ListCheck check = check_revocation_list(files_.identity_crl, identity_ca_.get(), files_.revocation_memory);
        if (!check.verdict.file.empty())
        {
            verdicts_.push_back(check.verdict);
        }
        revocation_list_ = std::move(check.list);
    }

    void certificate()
    {
        FileVerdict& verdict = next(files_.certificate);
        checked(verdict, [&] {
            certificate_ = load_certificate(files_.certificate);
            subject_ = subject_text(certificate_.get());
            const std::string cn = common_name(certificate_.get());
            if (!expected_cn_.empty() && cn != expected_cn_)
            {
                verdict.fault = "is a certificate for \"" + subject_ + "\", not for \"CN=" + expected_cn_ + "\"";
                return;
            }
            if (!identity_ca_)
            {
                verdict.fault = "cannot be checked: its identity CA is not valid";
                return;
            }
            const std::string fault = chain_fault(certificate_.get(), identity_ca_.get());
            if (!fault.empty())
            {
                verdict.fault = "does not verify against the identity CA \"" + files_.identity_ca + "\": " + fault +
                                " (valid until " + not_after_text(certificate_.get()) + ")";
                return;
            }
            if (!files_.identity_crl.empty() && !revocation_list_)
            {
                verdict.fault = "cannot be checked: the identity CA's revocation list \"" + files_.identity_crl +
                                "\" is not valid";
                return;
            }
            if (revocation_list_)
            {
                const std::string revoked = revocation_text(revocation_list_.get(), certificate_.get());
                if (!revoked.empty())
                {
                    verdict.fault = "is revoked: the identity CA's revocation list \"" + files_.identity_crl +
                                    "\" lists its serial " + serial_text(certificate_.get()) + " (revoked " +
                                    revoked + ")";
                    return;
                }
            }
            verdict.summary = "certificate of \"" + subject_ + "\", signed by the identity CA, valid until " +
                              not_after_text(certificate_.get());
        });
        verdict.fault = reason_about(verdict.fault, files_.certificate);
    }

    void key()
    {
        FileVerdict& verdict = next(files_.key);
        checked(verdict, [&] {
            const Key key = load_private_key(files_.key);
            if (certificate_ && X509_check_private_key(certificate_.get(), key.get()) != 1)
            {
                openssl_reason();
                verdict.fault = "is not the private key of the certificate \"" + files_.certificate + "\"";
                return;
            }
            verdict.summary = certificate_ ? "private key (mode 0600) of that certificate" : "private key (mode 0600)";
        });
        verdict.fault = reason_about(verdict.fault, files_.key);
    }

    /// The document inside signed `file`, verified against the permissions CA.
    std::string signed_document(const std::string& file) const
    {
        if (!permissions_ca_)
        {
            throw std::runtime_error("cannot be checked: its permissions CA is not valid");
        }
        return smime_verify(read_credential_file(file), permissions_ca_.get());
    }

    void governance()
    {
        FileVerdict& verdict = next(files_.governance);
        checked(verdict, [&] {
            const std::string xml = signed_document(files_.governance);
            governance_hash_ = sha256_hex(xml);
            const uint32_t checked_domain = domain_.value_or(0);
            const GovernanceFacts facts = read_governance(xml, checked_domain);
            if (!facts.covers_domain)
            {
                verdict.fault = "has no domain rule for domain " + std::to_string(checked_domain) +
                                " (every endpoint there would fail with \"Not found topic access rule\")";
                return;
            }
            if (facts.rtps_protection != "NONE")
            {
                verdict.fault = "asks for rtps_protection_kind " + facts.rtps_protection +
                                ", which the bus refuses: Fast DDS 2.9.1 aborts a writer with it (assertion in "
                                "add_statistics_submessage) when many small samples share a datagram";
                return;
            }
            verdict.summary = "governance signed by the permissions CA, RTPS protection NONE (sha256 " +
                              governance_hash_.substr(0, 16) + ")";
        });
        verdict.fault = reason_about(verdict.fault, files_.governance);
    }

    void permissions(SecureIdentity* identity)
    {
        FileVerdict& verdict = next(files_.permissions);
        checked(verdict, [&] {
            const std::string xml = signed_document(files_.permissions);
            if (subject_.empty())
            {
                verdict.fault = "cannot be checked against the certificate, which is not readable";
                return;
            }
            const auto grant = find_grant(xml, subject_);
            if (!grant)
            {
                verdict.fault = "has no grant for the certificate's subject \"" + subject_ + "\"";
                return;
            }
            verdict.fault = grant_fault(*grant);
            if (!verdict.fault.empty())
            {
                return;
            }
            verdict.summary = grant_summary(*grant);
            if (identity != nullptr)
            {
                identity->grant = *grant;
            }
        });
        verdict.fault = reason_about(verdict.fault, files_.permissions);
    }

    /// Why `grant` does not let the subject in now, on the domain; "" when it does.
    std::string grant_fault(const Grant& grant) const
    {
        const std::time_t now = std::time(nullptr);
        if (now < grant.not_before)
        {
            return "grants \"" + subject_ + "\" only from " + date_text(grant.not_before);
        }
        if (now > grant.not_after)
        {
            return "expired: its grant for \"" + subject_ + "\" ended " + date_text(grant.not_after);
        }
        if (domain_ && !grant.joins(*domain_))
        {
            return "does not grant \"" + subject_ + "\" domain " + std::to_string(*domain_);
        }
        return "";
    }

    std::string grant_summary(const Grant& grant) const
    {
        std::vector<std::string> publish, subscribe;
        std::string domains;
        for (const auto& rule : grant.rules)
        {
            if (!rule.allow)
            {
                continue;
            }
            publish.insert(publish.end(), rule.publish.begin(), rule.publish.end());
            subscribe.insert(subscribe.end(), rule.subscribe.begin(), rule.subscribe.end());
            for (const auto& [min, max] : rule.domains)
            {
                domains += (domains.empty() ? "" : ", ") + std::to_string(min) +
                           (max != min ? "-" + std::to_string(max) : std::string());
            }
        }
        return "permissions of \"" + subject_ + "\" on domain " + domains + ": publish " + names_text(publish) +
               "; subscribe " + names_text(subscribe) + "; until " + date_text(grant.not_after);
    }

    const CredentialFiles& files_;
    const std::optional<uint32_t> domain_;
    const std::string expected_cn_;
    std::vector<FileVerdict> verdicts_;
    Certificate identity_ca_, permissions_ca_, certificate_;
    RevocationList revocation_list_;
    std::string subject_, governance_hash_;
};

}  // namespace

std::vector<std::pair<std::string, std::string>> security_properties(const std::string& member_directory)
{
    const std::string directory = std::filesystem::absolute(member_directory).lexically_normal().string();
    auto file = [&](const char* name) { return std::string(file_scheme) + path_in(directory, name); };
    std::vector<std::pair<std::string, std::string>> properties{
        {"dds.sec.auth.plugin", "builtin.PKI-DH"},
        {std::string(auth_prefix) + "identity_ca", file(files::identity_ca_certificate)},
        {std::string(auth_prefix) + "identity_certificate", file(files::certificate)},
        {std::string(auth_prefix) + "private_key", file(files::key)},
        {"dds.sec.access.plugin", "builtin.Access-Permissions"},
        {std::string(access_prefix) + "permissions_ca", file(files::permissions_ca_certificate)},
        {std::string(access_prefix) + "governance", file(files::governance)},
        {std::string(access_prefix) + "permissions", file(files::permissions)},
        {"dds.sec.crypto.plugin", "builtin.AES-GCM-GMAC"},
    };
    // Fast DDS 2.9.1 reads the list only from a file:// URI, and checks
    // every certificate against it, its own included, at each handshake.
    // A name that is there but cannot be read (a link to nothing, say) is
    // named all the same: the check then says what is wrong with it.
    if (something_at(path_in(directory, files::identity_crl)))
    {
        properties.emplace_back(std::string(auth_prefix) + "identity_crl", file(files::identity_crl));
    }
    return properties;
}

bool asks_for_security(const DomainParticipantQos& qos)
{
    for (const auto& entry : qos.properties().properties())
    {
        if (entry.name().compare(0, 8, "dds.sec.") == 0)
        {
            return true;
        }
    }
    return false;
}

CredentialFiles credential_files(const DomainParticipantQos& qos)
{
    CredentialFiles files;
    files.identity_ca = file_property(qos, std::string(auth_prefix) + "identity_ca");
    files.certificate = file_property(qos, std::string(auth_prefix) + "identity_certificate");
    files.key = file_property(qos, std::string(auth_prefix) + "private_key");
    files.permissions_ca = file_property(qos, std::string(access_prefix) + "permissions_ca");
    files.governance = file_property(qos, std::string(access_prefix) + "governance");
    files.permissions = file_property(qos, std::string(access_prefix) + "permissions");
    if (property(qos, std::string(auth_prefix) + "identity_crl") != nullptr)
    {
        files.identity_crl = file_property(qos, std::string(auth_prefix) + "identity_crl");
    }
    return files;
}

std::vector<FileVerdict> examine_credentials(const CredentialFiles& files, std::optional<uint32_t> domain,
                                             const std::string& expected_cn)
{
    return Examination(files, domain, expected_cn).run(nullptr);
}

SecureIdentity verify_credentials(const CredentialFiles& files, uint32_t domain)
{
    SecureIdentity identity;
    for (const auto& verdict : Examination(files, domain, std::string()).run(&identity))
    {
        if (!verdict.fault.empty())
        {
            throw moxel::CredentialError("the secure participant's credential \"" + verdict.file + "\" " + verdict.fault +
                                     "; the participant was not created");
        }
    }
    // The handshake's reply carries both documents and some 1.5 KiB more
    // (the other side's challenge, Diffie-Hellman keys, algorithm names,
    // RTPS headers): measured, a member with a 591-byte certificate and
    // 2,711 bytes of signed permissions needed more than 5,000 bytes and
    // connected with 5,500.
    constexpr uint32_t beyond_documents = 2048;
    const auto size_of = [](const std::string& file) {
        std::error_code error;
        const auto size = std::filesystem::file_size(file, error);
        return error ? 0u : static_cast<uint32_t>(size);
    };
    const uint32_t needed = size_of(files.certificate) + size_of(files.permissions) + beyond_documents;
    identity.handshake_bytes = (needed + 1023u) & ~1023u;
    if (!files.identity_crl.empty() && !files.revocation_memory.empty())
    {
        const Certificate identity_ca = load_certificate(files.identity_ca);
        const std::string unkept =
            remember_revocation_list(files.identity_crl, identity_ca.get(), files.revocation_memory);
        if (!unkept.empty())
        {
            identity.warnings.push_back(unkept + ", so an older list put in place of \"" + files.identity_crl +
                                        "\" would not be refused at the next start");
        }
    }
    return identity;
}

namespace {

// The list that MOXEL_REVOCATION_LIST names, in place of any other: the
// participant takes it where the file is, and none until it is there.
// Returns its absolute path.
std::string named_revocation_list(DomainParticipantQos& qos, const std::string& list)
{
    if (list.empty())
    {
        throw moxel::CredentialError("MOXEL_REVOCATION_LIST is set but empty: name the file of the identity CA's "
                                     "revocation list, or unset it; the participant was not created");
    }
    const std::string path = std::filesystem::absolute(list).lexically_normal().string();
    auto& properties = qos.properties().properties();
    const std::string crl = std::string(auth_prefix) + "identity_crl";
    properties.erase(std::remove_if(properties.begin(), properties.end(),
                                    [&](const auto& entry) { return entry.name() == crl; }),
                     properties.end());
    if (something_at(path))
    {
        properties.emplace_back(crl, std::string(file_scheme) + path);
    }
    return path;
}

}  // namespace

SecuritySource security_source_from_environment()
{
    SecuritySource source;
    if (const char* member_directory = std::getenv("MOXEL_SECURITY_DIR"))
    {
        source.member_directory = member_directory;
    }
    if (const char* state = std::getenv("MOXEL_STATE_DIR"))
    {
        source.state_directory = state;
    }
    if (const char* list = std::getenv("MOXEL_REVOCATION_LIST"))
    {
        source.revocation_list = list;
    }
    return source;
}

std::string revocation_memory_folder(const std::string& certificate, const std::optional<std::string>& state_directory,
                                     std::string& unkept)
{
    if (state_directory)
    {
        const std::string& state = *state_directory;
        std::error_code error;
        const std::string reason = state.empty()                                  ? "set but empty"
                                   : !std::filesystem::is_directory(state, error) ? "not a folder"
                                   : ::access(state.c_str(), W_OK) != 0
                                       ? std::string("a folder this process cannot write (") + std::strerror(errno) + ")"
                                       : "";
        if (!reason.empty())
        {
            throw moxel::CredentialError("MOXEL_STATE_DIR is \"" + state + "\", " + reason +
                                         ": name a folder where this member may keep the newest revocation list it "
                                         "took, or unset it; the participant was not created");
        }
        return state;
    }
    std::string folder = std::filesystem::path(certificate).parent_path().string();
    folder = folder.empty() ? "." : folder;
    if (::access(folder.c_str(), W_OK) != 0)
    {
        unkept = "the member folder \"" + folder + "\" is read-only (" + std::strerror(errno) +
                 ") and MOXEL_STATE_DIR is not set: this member cannot keep the newest revocation list it took, "
                 "and would take an older one put in its place (set MOXEL_STATE_DIR to a folder it may write)";
        return "";
    }
    return folder;
}

std::shared_ptr<const SecureIdentity> secure_participant_qos(DomainParticipantQos& qos, uint32_t domain,
                                                             const SecuritySource& source)
{
    const std::optional<std::string>& member_directory = source.member_directory;
    if (member_directory && member_directory->empty())
    {
        // Set but empty is a mistake (an unset shell variable, say), never "off".
        throw moxel::CredentialError("MOXEL_SECURITY_DIR is set but empty: name a member folder (made by moxel "
                                     "security enroll) or unset it; the participant was not created");
    }
    if (member_directory)
    {
        std::error_code error;
        if (!std::filesystem::is_directory(*member_directory, error))
        {
            throw moxel::CredentialError("MOXEL_SECURITY_DIR is \"" + *member_directory +
                                     "\", which is not a member folder (made by moxel security enroll); "
                                     "the participant was not created");
        }
        auto& properties = qos.properties().properties();
        // The folder's list or none: never one that another profile named.
        const std::string crl = std::string(auth_prefix) + "identity_crl";
        properties.erase(std::remove_if(properties.begin(), properties.end(),
                                        [&](const auto& entry) { return entry.name() == crl; }),
                         properties.end());
        for (const auto& [name, value] : security_properties(*member_directory))
        {
            auto same = [&name = name](const auto& entry) { return entry.name() == name; };
            properties.erase(std::remove_if(properties.begin(), properties.end(), same), properties.end());
            properties.emplace_back(name, value);
        }
    }
    if (!asks_for_security(qos))
    {
        return nullptr;
    }
    std::string watched;
    if (source.revocation_list)
    {
        watched = named_revocation_list(qos, *source.revocation_list);
    }
    else if (member_directory)
    {
        watched = path_in(std::filesystem::absolute(*member_directory).lexically_normal().string(), files::identity_crl);
    }
    CredentialFiles files = credential_files(qos);
    std::string unkept;
    files.revocation_memory = revocation_memory_folder(files.certificate, source.state_directory, unkept);
    auto identity = std::make_shared<SecureIdentity>(verify_credentials(files, domain));
    identity->source = source;
    identity->watched_revocation_list = watched.empty() ? files.identity_crl : watched;
    if (!unkept.empty())
    {
        identity->warnings.insert(identity->warnings.begin(), unkept);
    }
    // Members whose governance differs never match and say nothing: the
    // hash in the participant's announcement (sent in clear) tells it apart.
    const auto& data = qos.user_data().data_vec();
    const std::string user_data =
        with_moxel_word(std::string(data.begin(), data.end()), "governance", identity->governance_hash.substr(0, 16));
    qos.user_data().data_vec(std::vector<eprosima::fastrtps::rtps::octet>(user_data.begin(), user_data.end()));
    return identity;
}

std::string announced_governance(const std::vector<uint8_t>& user_data)
{
    return moxel_user_data_value(std::string(user_data.begin(), user_data.end()), "governance");
}

}  // namespace moxel::detail::security
