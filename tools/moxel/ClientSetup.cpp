#include "ClientSetup.h"

#include "moxel/Moxel.h"

namespace moxel::tool {

std::function<void(const std::string&)> client_log(const CommonOptions& common)
{
    return [verbose = common.verbose](const std::string& line) {
        // A warning is about what the user asked for (a profile not loaded,
        // shared memory refused), so it is shown without --verbose too.
        if (verbose || line.rfind("moxel: warning: ", 0) == 0)
        {
            write_stderr_line(line);
        }
    };
}

std::string participant_name(const CommonOptions& common, const std::string& default_name)
{
    return common.name.empty() ? default_name : common.name;
}

std::unique_ptr<Moxel> open_client(const CommonOptions& common, const std::string& default_name)
{
    return std::make_unique<Moxel>(common.domain, Moxel::default_client_setting, participant_name(common, default_name),
                                   client_log(common));
}

}  // namespace moxel::tool
