#include "LinkHosts.h"

#include "BusPeer.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace moxel_test {
namespace {

using moxel::harness::add_veth;

const std::string nft_tool = "/usr/sbin/nft";
const std::string vde_switch_tool = "/usr/bin/vde_switch";
const std::string wirefilter_tool = "/usr/bin/wirefilter";

// A daemon's PID from its pid file, which it writes a moment after it forked.
pid_t read_pid_file(const std::string& path)
{
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline)
    {
        std::ifstream file(path);
        pid_t pid = -1;
        if (file >> pid && pid > 0)
        {
            return pid;
        }
        std::this_thread::sleep_for(20ms);
    }
    return -1;
}

bool wait_for_path(const std::string& path)
{
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!std::filesystem::exists(path))
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

}  // namespace

LinkHosts::LinkHosts(Link link, const std::vector<std::string>& wirefilter_args)
{
    failure_ = !a_.failure().empty() ? a_.failure() : b_.failure();
    if (!failure_.empty())
    {
        return;
    }
    if (link == Link::veth)
    {
        if (!add_veth(a_, "link0", b_, "link0"))
        {
            failure_ = "could not make a veth pair between two namespace hosts";
            return;
        }
    }
    else
    {
        if (access(vde_switch_tool.c_str(), X_OK) != 0 || access(wirefilter_tool.c_str(), X_OK) != 0)
        {
            failure_ = "vde_switch and wirefilter are missing (Debian's vde2)";
            return;
        }
        char folder[] = "/tmp/moxel-vde-XXXXXX";
        if (mkdtemp(folder) == nullptr)
        {
            failure_ = "could not make a folder for the vde switches' sockets";
            return;
        }
        vde_folder_ = folder;
        if (!start_vde_switch(a_, "a") || !start_vde_switch(b_, "b") || !restart_wirefilter(wirefilter_args))
        {
            failure_ = "could not join two namespace hosts through vde_switch and wirefilter";
            return;
        }
    }
    if (!a_.configure_interface("link0", "10.213.7.1/24") || !b_.configure_interface("link0", "10.213.7.2/24"))
    {
        failure_ = "could not configure the link between two namespace hosts";
    }
}

LinkHosts::~LinkHosts()
{
    if (wirefilter_ > 0)
    {
        vde_daemons_.push_back(wirefilter_);
    }
    for (const pid_t daemon : vde_daemons_)
    {
        kill(daemon, SIGTERM);
    }
    // They remove their sockets as they end; the folder goes after them.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    for (const pid_t daemon : vde_daemons_)
    {
        while (kill(daemon, 0) == 0 && std::chrono::steady_clock::now() < deadline)
        {
            std::this_thread::sleep_for(10ms);
        }
    }
    if (!vde_folder_.empty())
    {
        std::error_code ignored;
        std::filesystem::remove_all(vde_folder_, ignored);
    }
}

bool LinkHosts::start_vde_switch(const NamespaceHost& host, const std::string& name)
{
    // As a daemon: in the foreground vde_switch reads commands from stdin
    // and ends at its end. Its tap is made in the host's namespace.
    const std::string pid_file = vde_folder_ + "/" + name + ".pid";
    if (!host.run({vde_switch_tool, "--daemon", "--pidfile", pid_file, "--sock", vde_folder_ + "/" + name, "--tap",
                   "link0"}))
    {
        return false;
    }
    const pid_t pid = read_pid_file(pid_file);
    if (pid > 0)
    {
        vde_daemons_.push_back(pid);
    }
    return pid > 0 && wait_for_path(vde_folder_ + "/" + name + "/ctl");
}

bool LinkHosts::restart_wirefilter(const std::vector<std::string>& args)
{
    if (wirefilter_ > 0)
    {
        kill(wirefilter_, SIGTERM);
        wirefilter_ = -1;
    }
    const std::string pid_file = vde_folder_ + "/wirefilter.pid";
    std::filesystem::remove(pid_file);
    // Plugged straight into both switches: through dpipe it damages packets.
    std::vector<std::string> argv{wirefilter_tool, "--daemon", "--pidfile", pid_file, "-v",
                                  vde_folder_ + "/a:" + vde_folder_ + "/b"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (run_program(argv, 10s).exit_code != 0)
    {
        return false;
    }
    wirefilter_ = read_pid_file(pid_file);
    return wirefilter_ > 0;
}

bool LinkHosts::drop_incoming(const std::string& condition)
{
    const std::string ruleset = "table inet moxel_link\n"
                                "delete table inet moxel_link\n"
                                "table inet moxel_link {\n"
                                "  chain ingress {\n"
                                // Before reassembly: a lost packet is one IP
                                // fragment, as on a wire, not a whole datagram.
                                "    type filter hook prerouting priority -450;\n"
                                "    iifname \"link0\" " + condition + " drop\n"
                                "  }\n"
                                "}\n";
    const moxel::harness::PrivateFolder folder;
    const std::string file = folder.file("link.nft");
    std::ofstream(file) << ruleset;
    return !folder.path().empty() && a_.run({nft_tool, "-f", file}) && b_.run({nft_tool, "-f", file});
}

bool LinkHosts::stop_dropping()
{
    return a_.run({nft_tool, "delete", "table", "inet", "moxel_link"}) &&
           b_.run({nft_tool, "delete", "table", "inet", "moxel_link"});
}

}  // namespace moxel_test
