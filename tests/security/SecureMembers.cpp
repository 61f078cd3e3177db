#include "SecureMembers.h"

#include "NamespaceHost.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>

namespace moxel_test {

TempKeystore::TempKeystore(std::optional<moxel::detail::security::GovernanceRules> rules)
{
    char pattern[] = "/tmp/moxel-keystore-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
    {
        throw std::runtime_error("cannot make a temporary folder for a keystore");
    }
    dir_ = std::string(pattern) + "/keystore";
    if (rules)
    {
        moxel::detail::security::init_keystore(dir_, *rules);
        return;
    }
    const ToolRun run = run_moxel({"security", "init", dir_});
    if (run.exit_code != 0)
    {
        throw std::runtime_error("moxel security init failed: " + (run.lines.empty() ? "" : run.lines.back()));
    }
}

TempKeystore::~TempKeystore()
{
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(dir_).parent_path(), ignored);
}

std::string TempKeystore::enroll(const std::string& name, const std::vector<std::string>& args) const
{
    std::vector<std::string> command{"security", "enroll", dir_, name};
    command.insert(command.end(), args.begin(), args.end());
    const ToolRun run = run_moxel(command);
    if (run.exit_code != 0)
    {
        throw std::runtime_error("moxel security enroll " + name + " failed: " + (run.lines.empty() ? "" : run.lines.back()));
    }
    return dir_ + "/" + name;
}

std::string TempKeystore::enroll_full(const std::string& name, uint32_t domain) const
{
    return enroll(name, {"--publish", "Command", "--publish", "Telemetry", "--subscribe", "Command", "--subscribe",
                         "Telemetry", "--domain", std::to_string(domain)});
}

std::string security_env(const std::string& member_dir)
{
    return "MOXEL_SECURITY_DIR=" + member_dir;
}

const char* const unwind_past_openssl_env = "ASAN_OPTIONS=fast_unwind_on_malloc=0";

ToolRun run_moxel_with(const std::vector<std::string>& args, const std::vector<std::string>& env,
                       std::chrono::milliseconds timeout)
{
    std::vector<std::string> argv{program_path("moxel")};
    argv.insert(argv.end(), args.begin(), args.end());
    auto finished = moxel::harness::run_to_end(argv, env, timeout);
    return {finished.exit_code, std::move(finished.lines)};
}

std::unique_ptr<ChildProcess> start_echo_with(uint32_t domain, const std::string& topic,
                                              const std::vector<std::string>& env,
                                              const std::vector<std::string>& extra_args)
{
    std::vector<std::string> argv{program_path("moxel"), "echo", topic, "--format", "json",
                                  "--domain", std::to_string(domain), "--verbose"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    auto child = std::make_unique<ChildProcess>(argv, true, env);
    if (!child->wait_for_line_containing("moxel: subscription to \"" + topic + "\" created", 10s))
    {
        for (const auto& line : child->lines())
        {
            std::cerr << "  echo: " << line << "\n";
        }
        return nullptr;
    }
    return child;
}

std::string write_loopback_profile(const std::string& folder, bool with_shared_memory)
{
    const std::string path = folder + (with_shared_memory ? "/shm-udp-profile.xml" : "/udp-only-profile.xml");
    moxel::detail::security::HostLocalProfile profile;
    profile.name = with_shared_memory ? "shm_udp" : "udp_only";
    profile.shared_memory = with_shared_memory;
    std::ofstream(path) << moxel::detail::security::host_local_profile_xml(profile);
    return path;
}

bool any_line_has(const std::vector<std::string>& lines, const std::string& text)
{
    for (const auto& line : lines)
    {
        if (line.find(text) != std::string::npos)
        {
            return true;
        }
    }
    return false;
}

}  // namespace moxel_test
