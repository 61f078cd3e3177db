// The threads of a running `moxel echo`, `moxel record` and `moxel bridge`,
// as /proc shows them: each role of the tool and of its client under its
// own name, once, and each pool of threads under its name; every other
// thread (the program's and Fast DDS's) under the program's name.
#include "BusPeer.h"
#include "BusTest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

using namespace moxel_test;

namespace {

/// How many threads of process `pid` bear each name.
std::map<std::string, int> thread_names(pid_t pid)
{
    std::map<std::string, int> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
    {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name))  // a thread that ended meanwhile has none
        {
            ++names[name];
        }
    }
    return names;
}

struct ToolCase
{
    const char* name;
    std::vector<std::string> args;
    /// Printed once the tool's subscription to the topic exists.
    std::string ready;
    std::set<std::string> roles;
    /// Roles of as many threads as the host's CPUs ask for, one at least.
    std::set<std::string> pools = {};
};

// Each tool subscribes to the topic that the first one's subscription puts
// on the bus, so that every one of them has a delivery thread.
TEST(ToolThreads, EachRoleHasItsNameOnce)
{
    const uint32_t domain = test_domain();
    const std::string topic = "Named";
    const std::string file = (std::filesystem::temp_directory_path() /
                              ("tool-threads-" + std::to_string(::getpid()) + ".mcap"))
                                 .string();
    std::filesystem::remove(file);
    const std::set<std::string> client_roles{"mx-log", "mx-history", "mx-deliver", "mx-signal"};
    const auto with = [&](std::set<std::string> roles) {
        roles.insert(client_roles.begin(), client_roles.end());
        return roles;
    };
    const std::vector<ToolCase> cases{
        {"echo", {"echo", topic}, "subscription to \"" + topic + "\" created", with({})},
        {"record", {"record", "-o", file, topic}, "subscription to \"" + topic + "\" created", with({"mx-rec-write"}), {"mx-rec-pack"}},
        {"bridge", {"bridge", "--port", "0"}, "subscription to \"" + topic + "\" created",
         with({"mx-bridge-pub"}), {"mx-bridge-ws"}},
    };
    std::vector<std::unique_ptr<ChildProcess>> tools;
    for (const ToolCase& c : cases)
    {
        std::vector<std::string> argv{program_path("moxel")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.insert(argv.end(), {"--domain", std::to_string(domain), "--verbose"});
        tools.push_back(std::make_unique<ChildProcess>(argv, true));
        ASSERT_TRUE(tools.back()->wait_for_line_containing(c.ready, 20s)) << "moxel " << c.name << " did not subscribe";
    }
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        SCOPED_TRACE(std::string("moxel ") + cases[i].name);
        auto names = thread_names(tools[i]->pid());
        names.erase("mx-shm-clean");  // for a moment at the start
        for (const std::string& role : cases[i].roles)
        {
            EXPECT_EQ(names.count(role) ? names.at(role) : 0, 1) << role;
        }
        for (const std::string& pool : cases[i].pools)
        {
            EXPECT_GE(names.count(pool) ? names.at(pool) : 0, 1) << pool;
        }
        for (const auto& [name, count] : names)
        {
            EXPECT_TRUE(cases[i].roles.count(name) == 1 || cases[i].pools.count(name) == 1 || name == "moxel")
                << count << " thread(s) named \"" << name << "\", which is no role of the tool's";
        }
    }
    tools.clear();
    std::filesystem::remove(file);
}

}  // namespace
