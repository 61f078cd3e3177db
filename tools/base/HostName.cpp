#include "HostName.h"

#include <unistd.h>

namespace moxel::base {

std::string host_name()
{
    char name[256] = {};
    return ::gethostname(name, sizeof name - 1) == 0 ? name : "";
}

}  // namespace moxel::base
