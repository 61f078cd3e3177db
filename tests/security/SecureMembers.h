#pragma once

#include "BusPeer.h"
#include "Keystore.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace moxel_test {

/// A keystore in a fresh temporary folder, made by `moxel security init`
/// (or with other governance `rules`); removed with everything in it.
class TempKeystore
{
public:
    explicit TempKeystore(std::optional<moxel::detail::security::GovernanceRules> rules = std::nullopt);
    ~TempKeystore();

    TempKeystore(const TempKeystore&) = delete;
    TempKeystore& operator=(const TempKeystore&) = delete;

    const std::string& dir() const { return dir_; }

    /// `moxel security enroll DIR NAME ARGS...`; the member folder. Throws
    /// when the tool does not succeed.
    std::string enroll(const std::string& name, const std::vector<std::string>& args) const;

    /// A member granted publish and subscribe on "Command" and "Telemetry" on `domain`.
    std::string enroll_full(const std::string& name, uint32_t domain) const;

private:
    std::string dir_;
};

/// The environment entry that makes a client the member of `member_dir`.
std::string security_env(const std::string& member_dir);

/// The environment entry for a member that meets one whose certificate it
/// rejects, in a sanitized build: Fast DDS 2.9.1 leaks the certificate it
/// read from such a handshake (PKIDH::begin_handshake_reply), a leak the
/// build's suppression of libfastrtps.so catches only when the allocation's
/// stack reaches it, and the fast unwinder stops inside libcrypto (built
/// without frame pointers): LeakSanitizer then made the member exit with 1.
/// The full unwinder costs every allocation, so only such members get it;
/// other builds ignore it.
extern const char* const unwind_past_openssl_env;

/// Runs `moxel ARGS...` to completion with `env` added to its environment.
ToolRun run_moxel_with(const std::vector<std::string>& args, const std::vector<std::string>& env,
                       std::chrono::milliseconds timeout = 30s);

/// `moxel echo --format json --verbose` on `topic` and `domain` with `env`;
/// returns once it subscribed, nullptr when it did not (its output on stderr).
std::unique_ptr<ChildProcess> start_echo_with(uint32_t domain, const std::string& topic,
                                              const std::vector<std::string>& env,
                                              const std::vector<std::string>& extra_args = {});

/// A profile file in `folder`: UDPv4 on 127.0.0.1 only, no multicast, and
/// shared memory too when `with_shared_memory` (which the host-local default
/// of a secure participant leaves out).
std::string write_loopback_profile(const std::string& folder, bool with_shared_memory);

/// Whether `lines` has one containing `text`.
bool any_line_has(const std::vector<std::string>& lines, const std::string& text);

}  // namespace moxel_test
