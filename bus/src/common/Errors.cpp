#include "moxel/Errors.h"

#include "common/DdsErrors.h"

namespace moxel {

PublishTimeout::PublishTimeout(const std::string& what) : std::runtime_error(what) {}
PublishTimeout::~PublishTimeout() = default;

ForbiddenInCallback::ForbiddenInCallback(const std::string& what) : std::logic_error(what) {}
ForbiddenInCallback::~ForbiddenInCallback() = default;

PermissionDenied::PermissionDenied(const std::string& what) : std::runtime_error(what) {}
PermissionDenied::~PermissionDenied() = default;

CredentialError::CredentialError(const std::string& what) : std::runtime_error(what) {}
CredentialError::~CredentialError() = default;

DdsError::DdsError(const std::string& what, int code) : std::runtime_error(what), code_(code) {}
DdsError::~DdsError() = default;

}  // namespace moxel

namespace moxel::detail {

void throw_dds_error(eprosima::fastrtps::types::ReturnCode_t code, const std::string& failure,
                     const std::string& consequence)
{
    const int value = static_cast<int>(code());
    throw DdsError(failure + ": Fast DDS returned code " + std::to_string(value) +
                       (consequence.empty() ? std::string() : "; " + consequence),
                   value);
}

}  // namespace moxel::detail
