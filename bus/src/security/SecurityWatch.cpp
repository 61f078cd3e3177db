#include "security/SecurityWatch.h"

#include "common/GuidText.h"

#include <sstream>

#include <fastdds/rtps/common/Token.h>

namespace moxel::detail::security {
namespace {

using eprosima::fastrtps::rtps::DataHolderHelper;

}  // namespace

std::string common_name_of(const std::string& subject)
{
    for (std::size_t at = subject.find("CN="); at != std::string::npos; at = subject.find("CN=", at + 1))
    {
        if (at == 0 || subject[at - 1] == ',' || subject[at - 1] == '/' || subject[at - 1] == ' ')
        {
            const std::size_t start = at + 3;
            const std::size_t end = subject.find_first_of(",/+", start);
            return subject.substr(start, end == std::string::npos ? std::string::npos : end - start);
        }
    }
    return std::string();
}

SecurityWatch::~SecurityWatch()
{
    deadline_check_.reset();
}

void SecurityWatch::enable(std::shared_ptr<const SecureIdentity> identity)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        identity_ = std::move(identity);
        watching_ = identity_ != nullptr;
        for (const auto& [prefix, member] : members_)
        {
            compare_governance_locked(prefix, member);
        }
    }
    deadline_check_ =
        std::make_unique<PeriodicTask>("mx-sec-deadline", std::chrono::seconds(1), [this] { warn_late_members(); });
}

void SecurityWatch::participant_discovered(const eprosima::fastrtps::rtps::ParticipantProxyData& data)
{
    Member member;
    member.name = data.m_participantName.to_string();
    member.identity_class = data.identity_token_.class_id();
    if (const std::string* subject = DataHolderHelper::find_property_value(data.identity_token_, "dds.cert.sn"))
    {
        member.subject = *subject;
    }
    member.governance = announced_governance(
        std::vector<uint8_t>(data.m_userData.data_vec().begin(), data.m_userData.data_vec().end()));
    member.discovered = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    auto [it, inserted] = members_.emplace(data.m_guid.guidPrefix, member);
    if (inserted)
    {
        compare_governance_locked(it->first, it->second);
    }
}

void SecurityWatch::participant_gone(const GuidPrefix_t& prefix)
{
    std::lock_guard<std::mutex> lock(mutex_);
    members_.erase(prefix);
    sender_notices_.forget_if([&](const eprosima::fastrtps::rtps::GUID_t& writer) { return writer.guidPrefix == prefix; });
}

void SecurityWatch::authentication(const GuidPrefix_t& prefix, bool authorized)
{
    std::string line;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = members_.find(prefix);
        if (it == members_.end())
        {
            if (authorized)
            {
                return;
            }
            it = members_.emplace(prefix, Member{}).first;
            it->second.discovered = Clock::now();
        }
        Member& member = it->second;
        if (authorized)
        {
            member.authenticated = true;
            return;
        }
        member.refused = true;
        if (!identity_ || member.reported)
        {
            return;
        }
        member.reported = true;
        line = "moxel: warning: " + describe_locked(prefix, member) +
               " failed authentication or was denied by this participant: it gets nothing from it and sends it "
               "nothing (Fast DDS's reason is in its [SECURITY] lines)";
    }
    log_(line);
}

bool SecurityWatch::refused(const GuidPrefix_t& prefix) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = members_.find(prefix);
    return it != members_.end() && it->second.refused;
}

bool SecurityWatch::knows(const GuidPrefix_t& prefix) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return members_.count(prefix) > 0;
}

void SecurityWatch::check_sender(const eprosima::fastrtps::rtps::GUID_t& writer, const std::string& source,
                                 const std::string& topic)
{
    std::string line;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!identity_)
        {
            return;
        }
        std::string subject;
        auto it = members_.find(writer.guidPrefix);
        if (it != members_.end())
        {
            subject = it->second.subject;
        }
        else if (writer.guidPrefix == GuidPrefix_t::unknown())
        {
            return;
        }
        else
        {
            // Not a remote member: this participant's own writer.
            subject = identity_->subject;
        }
        const std::string cn = common_name_of(subject);
        if (cn.empty() || cn == source)
        {
            return;
        }
        using Notice = SenderNotices<eprosima::fastrtps::rtps::GUID_t>::Notice;
        const Notice notice = sender_notices_.mismatch(writer, source);
        if (notice == Notice::none)
        {
            return;
        }
        std::ostringstream text;
        if (notice == Notice::this_source)
        {
            text << "moxel: warning: a message on \"" << topic << "\" says source \"" << source
                 << "\", but its writer " << writer << " belongs to the certificate \"" << subject
                 << "\" (CN \"" << cn << "\"); delivered, logged once per writer and source";
        }
        else
        {
            text << "moxel: warning: writer " << writer << " of the certificate \"" << subject
                 << "\" sends under more than "
                 << SenderNotices<eprosima::fastrtps::rtps::GUID_t>::sources_logged_per_writer
                 << " sources other than its CN \"" << cn << "\"; its further ones are delivered and not logged";
        }
        line = text.str();
    }
    log_(line);
}

void SecurityWatch::warn_late_members()
{
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto now = Clock::now();
        for (auto& [prefix, member] : members_)
        {
            if (member.authenticated || member.reported || now - member.discovered < authentication_deadline)
            {
                continue;
            }
            member.reported = true;
            std::string causes;
            if (member.identity_class.empty())
            {
                causes = "it announced no identity token, so it is not secure (or not with PKI-DH)";
            }
            else if (!member.governance.empty() && member.governance != identity_->governance_hash.substr(0, 16))
            {
                causes = "its governance document differs from this one";
            }
            else
            {
                causes = std::string(member.subject.empty()
                                         ? "its " + member.identity_class +
                                               " identity token names no certificate subject (Cyclone DDS leaves it "
                                               "out), so only the handshake tells: "
                                         : "") +
                         "its certificate is from another identity CA, revoked in either member's revocation list "
                         "or out of its dates, its permissions are "
                         "not signed by this permissions CA or do not grant it this domain, its governance "
                         "differs, or its profile's UDP maxMessageSize is below the " +
                         std::to_string(identity_->handshake_bytes) +
                         " bytes that this member's handshake messages take (Fast DDS 2.9.1 sends each in one "
                         "datagram; a \"Cannot serialize ParticipantGenericMessage\" line on that member says so); "
                         "or, where both were started at about the same time, Fast DDS 2.9.1 matched the two "
                         "members' handshake endpoints wrongly, which only a restart of either member mends";
            }
            lines.push_back("moxel: warning: " + describe_locked(prefix, member) + " was discovered " +
                            std::to_string(authentication_deadline.count()) +
                            " s ago but has not authenticated; likely: " + causes);
        }
    }
    for (const auto& line : lines)
    {
        log_(line);
    }
}

std::string SecurityWatch::describe_locked(const GuidPrefix_t& prefix, const Member& member) const
{
    std::string identity = "certificate \"" + member.subject + "\"";
    if (member.subject.empty())
    {
        identity = member.identity_class.empty() ? std::string("no certificate")
                                                 : "a " + member.identity_class + " identity token without a certificate subject";
    }
    return "member \"" + member.name + "\" (" + identity +
           ", guid prefix " + to_text(prefix) + ")";
}

void SecurityWatch::compare_governance_locked(const GuidPrefix_t& prefix, const Member& member)
{
    if (!identity_ || member.governance.empty())
    {
        return;
    }
    const std::string own = identity_->governance_hash.substr(0, 16);
    if (member.governance != own)
    {
        log_("moxel: warning: " + describe_locked(prefix, member) + " announces governance sha256 " +
             member.governance + ", this participant's is " + own +
             ": members with different governance documents never match, and Fast DDS says nothing of it");
    }
}

}  // namespace moxel::detail::security
