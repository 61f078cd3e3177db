#pragma once

#include "ChildProcess.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace moxel::harness {

/// A host of its own for the tests and benchmarks across hosts: a holder process in a new
/// network namespace (only a loopback, up) and a new mount namespace whose
/// /dev/shm is a private tmpfs, so that members on two such hosts reach
/// each other only over the links a test makes, never over the host's
/// shared memory. The holder ends with this object, or by itself after
/// `lifetime` should the test die first; the namespaces end with it.
class NamespaceHost
{
public:
    /// `shm_bytes`: the size of the host's /dev/shm.
    explicit NamespaceHost(std::chrono::seconds lifetime = std::chrono::seconds(600),
                           uint64_t shm_bytes = 64u * 1024u * 1024u);

    /// "" when the host is up, else why not (for GTEST_SKIP).
    const std::string& failure() const { return failure_; }

    /// The holder's PID: `ip link ... netns PID` moves a link into this host.
    pid_t pid() const { return holder_->pid(); }

    /// `argv` (argv[0] a path) as a command line that runs it inside this host.
    std::vector<std::string> command(const std::vector<std::string>& argv) const;

    /// Runs `argv` inside this host to completion; true when it exits with 0.
    bool run(const std::vector<std::string>& argv) const;

    /// Moves the calling process into this host, for good: its clients then
    /// live there too. Only while the process has a single thread (the mount
    /// namespace cannot be changed later). "" on success, else why not.
    std::string enter() const;

    /// Gives `interface` (already in this host) `address` (with its prefix
    /// length), brings it up and routes multicast through it, as on a LAN.
    bool configure_interface(const std::string& interface, const std::string& address) const;

private:
    std::unique_ptr<ChildProcess> holder_;
    std::string failure_;
};

/// What a program that ran to its end printed (stdout and stderr merged) and
/// its exit code (-1 if it did not end in time).
struct Finished
{
    int exit_code = -1;
    std::vector<std::string> lines;
};

/// Runs `argv` (argv[0] a path) with `extra_env` to its end, waiting at most
/// `timeout` for each line and for the exit.
Finished run_to_end(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));

/// Runs `argv` (argv[0] a path) to completion; true when it exits with 0
/// within `timeout`.
bool run_to_success(const std::vector<std::string>& argv,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// Runs /usr/sbin/ip with `args` in the caller's own namespace (only to make
/// links between namespace hosts); true when it exits with 0.
bool ip(const std::vector<std::string>& args);

/// Joins `a` and `b` with a veth pair, `interface_a` in `a` and `interface_b`
/// in `b`; neither end ever exists in the caller's own namespace.
bool add_veth(const NamespaceHost& a, const std::string& interface_a, const NamespaceHost& b,
              const std::string& interface_b);

/// Why namespace hosts cannot be made here ("" when they can): the tests
/// and benchmarks across hosts skip with it.
std::string namespace_hosts_unavailable();

/// A folder of its own (mkdtemp under /tmp, mode 0700) for the files a test
/// or a benchmark writes and runs, removed with this object: names that no
/// other user can take first.
class PrivateFolder
{
public:
    PrivateFolder();
    ~PrivateFolder();
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    /// The folder; "" when it could not be made.
    const std::string& path() const { return path_; }
    /// `name` inside the folder.
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace moxel::harness
