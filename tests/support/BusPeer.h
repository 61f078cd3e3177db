#pragma once

#include "ChildProcess.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace moxel_test {

using namespace std::chrono_literals;
using moxel::harness::ChildProcess;
using moxel::harness::program_path;

/// A `moxel echo --format json` process subscribed to `topic` on `domain`;
/// returns once its subscription exists.
std::unique_ptr<ChildProcess> start_echo(uint32_t domain, const std::string& topic,
                                         const std::vector<std::string>& extra_args = {});

/// The next message line of a `moxel echo --format json` process, skipping
/// its log lines; nullopt when none came within `timeout` of the last line.
std::optional<std::string> next_json_line(ChildProcess& echo, std::chrono::milliseconds timeout);

/// How long discovery may take on a busy host (a sanitized build at a load
/// of 100 took seconds): a bound that only catches a hang.
constexpr std::chrono::milliseconds discovery_bound = 30s;

/// The guid prefix of a bus member that prints its client log, from the
/// lines it printed (read on for up to discovery_bound when none said it
/// yet); throws std::runtime_error when it does not say it.
std::string guid_prefix_of(ChildProcess& member);

/// The first message line that `echo` (a `moxel echo --format json
/// --verbose`) printed from its line `echo_from` on, once its subscription
/// and the publisher of `writer` (a member that prints its client log, as
/// vesk_service does) matched each other: the matches take as long as
/// discovery does on this host (up to discovery_bound each), the message
/// then comes within `after_match` of echo's last line. A message line read
/// before the match's log line (they come from different threads) counts as
/// well. nullopt when either did not come.
std::optional<std::string> json_line_once_matched(ChildProcess& echo, std::size_t echo_from, ChildProcess& writer,
                                                  std::chrono::milliseconds after_match);

/// What a program run printed (stdout and stderr merged) and its exit code
/// (-1 if it did not end in time).
struct ToolRun
{
    int exit_code = -1;
    std::vector<std::string> lines;

    bool printed(const std::string& text) const;
    /// Its last line ("" when none), to say why a run failed.
    std::string last_line() const { return lines.empty() ? "" : lines.back(); }
};

/// Runs `argv[0]` (a path) with `argv` and `extra_env` ("NAME=value") to
/// completion, waiting at most `timeout` for each line and for the exit.
ToolRun run_program(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 20s,
                    const std::vector<std::string>& extra_env = {});

/// Runs `moxel` with `args` (and `extra_env`) to completion, waiting at most
/// `timeout` for each line and for the exit.
ToolRun run_moxel(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {},
                  std::chrono::milliseconds timeout = 20s);

/// A running `vesk_service` (on domain 0); returns once both its subscriptions exist.
std::unique_ptr<ChildProcess> start_vesk_service();

/// `moxel send` arguments with --duration and --wait-ack at discovery_bound
/// where they do not say otherwise: a send returns once its subscriptions
/// matched and acknowledged, so the bounds cost nothing but on a busy host,
/// where the tool's own 5 s and 10 s were not enough (after a burst of
/// garbage at the service, under a sanitizer).
std::vector<std::string> with_send_bounds(std::vector<std::string> args);

/// How long such a send may run without a line: both of its bounds, and its start.
constexpr std::chrono::milliseconds bounded_send_run = 2 * discovery_bound + 10s;

/// Runs `moxel send` to completion (it waits for a subscriber and for the
/// acknowledgments, with_send_bounds); its exit code.
int run_send(uint32_t domain, const std::vector<std::string>& args);

/// The JSON line `moxel echo` prints for a message.
std::string echo_json(const std::string& topic, const std::string& source, const std::string& dest,
                      const std::string& type, const std::string& aux1, const std::string& aux2,
                      const std::vector<uint8_t>& data);

/// Runs `work` on a thread of its own, so that the test can read a peer's
/// output meanwhile (a peer whose output is not read stalls, and then
/// publish rightly waits for room). Joined on destruction.
class Background
{
public:
    explicit Background(std::function<void()> work);
    ~Background();

    /// Waits for the work to end; the message of what it threw, or "".
    std::string finish();

private:
    std::thread thread_;
    std::string error_;
};

/// Collects messages delivered to a callback, for waiting on them.
class Inbox
{
public:
    struct Message
    {
        std::string source, dest, type, aux1, aux2;
        std::vector<uint8_t> data;
    };

    /// A callback for Moxel::create_sub that stores into this inbox.
    std::function<void(std::string, std::string, std::string, std::string, std::string, std::vector<uint8_t>&)>
    callback();

    /// Waits until at least `count` messages are in; false on timeout.
    bool wait_for(std::size_t count, std::chrono::milliseconds timeout);

    std::vector<Message> messages() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Message> messages_;
};

}  // namespace moxel_test
