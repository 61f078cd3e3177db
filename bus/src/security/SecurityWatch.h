#pragma once

#include "common/LogSink.h"
#include "common/PeriodicTask.h"
#include "security/Credentials.h"
#include "security/SenderNotices.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <fastdds/rtps/builtin/data/ParticipantProxyData.h>
#include <fastdds/rtps/common/Guid.h>

namespace moxel::detail::security {

/// How long a discovered member may take to authenticate before a warning.
constexpr std::chrono::seconds authentication_deadline{10};

/// What a secure participant learns of the others' security, for log lines
/// that Fast DDS does not write: members that fail authentication, that
/// never authenticate (and why that is likely), whose governance differs,
/// and messages whose `source` is not the writer's certificate CN.
///
/// It records every member from the start (discovery begins before the
/// participant's owner can enable it) and logs only once enabled.
class SecurityWatch
{
public:
    using Clock = std::chrono::steady_clock;
    using GuidPrefix_t = eprosima::fastrtps::rtps::GuidPrefix_t;

    explicit SecurityWatch(const LogSink& log) : log_(log) {}
    ~SecurityWatch();

    SecurityWatch(const SecurityWatch&) = delete;
    SecurityWatch& operator=(const SecurityWatch&) = delete;

    /// Starts the log lines, for a participant that is `identity`.
    void enable(std::shared_ptr<const SecureIdentity> identity);

    /// Whether enable() was given an identity: only then are senders checked.
    bool watching() const { return watching_; }

    void participant_discovered(const eprosima::fastrtps::rtps::ParticipantProxyData& data);
    void participant_gone(const GuidPrefix_t& prefix);
    void authentication(const GuidPrefix_t& prefix, bool authorized);
    /// Endpoints of a member arrive only once it is authenticated.
    void endpoints_seen(const GuidPrefix_t& prefix) { authentication(prefix, true); }

    /// Whether the member `prefix` failed authentication with this participant.
    bool refused(const GuidPrefix_t& prefix) const;
    /// Whether this participant discovered the member `prefix`.
    bool knows(const GuidPrefix_t& prefix) const;

    /// Logs a message on `topic` whose `source` differs from the CN of the
    /// certificate of the member that wrote it: once per writer and source,
    /// for the writer's first few sources (SenderNotices).
    void check_sender(const eprosima::fastrtps::rtps::GUID_t& writer, const std::string& source,
                      const std::string& topic);

private:
    struct Member
    {
        std::string name, subject, governance;
        /// The class of its identity token ("DDS:Auth:PKI-DH:1.0"); "" when it announced none.
        std::string identity_class;
        Clock::time_point discovered;
        bool authenticated = false;
        bool refused = false;
        bool reported = false;
    };

    void warn_late_members();
    std::string describe_locked(const GuidPrefix_t& prefix, const Member& member) const;
    /// Logs what is wrong with `member`'s governance; caller holds `mutex_`.
    void compare_governance_locked(const GuidPrefix_t& prefix, const Member& member);

    const LogSink& log_;
    mutable std::mutex mutex_;
    std::shared_ptr<const SecureIdentity> identity_;
    std::atomic<bool> watching_{false};
    std::map<GuidPrefix_t, Member> members_;
    SenderNotices<eprosima::fastrtps::rtps::GUID_t> sender_notices_;
    // Last: it reads the members until it is stopped.
    std::unique_ptr<PeriodicTask> deadline_check_;
};

/// The CN in a certificate subject, in RFC 2253 ("CN=a,O=b") or OpenSSL's
/// one-line ("/CN=a/O=b") form; "" when it has none.
std::string common_name_of(const std::string& subject);

}  // namespace moxel::detail::security
