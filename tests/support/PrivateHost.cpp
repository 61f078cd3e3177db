#include "PrivateHost.h"

#include "NamespaceHost.h"

#include <memory>

namespace moxel_test {

std::string enter_private_host(uint64_t shm_bytes)
{
    if (const std::string reason = moxel::harness::namespace_hosts_unavailable(); !reason.empty())
    {
        return reason;
    }
    // The namespaces outlive their holder once this process is in them; the
    // holder goes at exit.
    static std::unique_ptr<moxel::harness::NamespaceHost> host;
    host = std::make_unique<moxel::harness::NamespaceHost>(std::chrono::seconds(600), shm_bytes);
    if (!host->failure().empty())
    {
        return host->failure();
    }
    return host->enter();
}

}  // namespace moxel_test
