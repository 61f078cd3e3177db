#pragma once

#include "moxel/Export.h"

#include <stdexcept>
#include <string>

namespace moxel {

/// `publish` found no room within the client's `client_setting` milliseconds:
/// a subscriber did not acknowledge in time. The message was not sent.
class MOXEL_PUBLIC PublishTimeout : public std::runtime_error
{
public:
    explicit PublishTimeout(const std::string& what);
    ~PublishTimeout() override;
};

/// A callback of a client in the latency mode (moxel::Delivery::receive_thread)
/// called what may not run there: a wait (for subscribers or
/// acknowledgments), creating a publisher, a subscription or a client. Such
/// a callback runs on the thread that brought its message, which
/// acknowledgments, discovery and every other message of its participant
/// also need. Nothing was done.
class MOXEL_PUBLIC ForbiddenInCallback : public std::logic_error
{
public:
    explicit ForbiddenInCallback(const std::string& what);
    ~ForbiddenInCallback() override;
};

/// On a secure bus, the participant's permissions document does not grant
/// publishing (or subscribing) on the topic: nothing was created.
class MOXEL_PUBLIC PermissionDenied : public std::runtime_error
{
public:
    explicit PermissionDenied(const std::string& what);
    ~PermissionDenied() override;
};

/// A secure client's credentials cannot be used: a file that is missing,
/// unreadable, expired, signed by another authority or readable by others,
/// a grant that does not cover the domain, MOXEL_SECURITY_DIR naming no
/// member folder. The message names the file and the fault; no participant
/// was created.
class MOXEL_PUBLIC CredentialError : public std::runtime_error
{
public:
    explicit CredentialError(const std::string& what);
    ~CredentialError() override;
};

/// Fast DDS refused an operation of the client; `code()` is the value of its
/// ReturnCode_t (1 ERROR, 2 UNSUPPORTED, 3 BAD_PARAMETER, ...).
class MOXEL_PUBLIC DdsError : public std::runtime_error
{
public:
    DdsError(const std::string& what, int code);
    ~DdsError() override;

    int code() const noexcept { return code_; }

private:
    int code_;
};

}  // namespace moxel
