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

/// What a program run printed (stdout and stderr merged) and its exit code
/// (-1 if it did not end in time).
struct ToolRun
{
    int exit_code = -1;
    std::vector<std::string> lines;

    bool printed(const std::string& text) const;
};

/// Runs `argv[0]` (a path) with `argv` and `extra_env` ("NAME=value") to
/// completion, waiting at most `timeout` for each line and for the exit.
ToolRun run_program(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 20s,
                    const std::vector<std::string>& extra_env = {});

/// Runs `moxel` with `args` (and `extra_env`) to completion.
ToolRun run_moxel(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {});

/// A running `vesk_service` (on domain 0); returns once both its subscriptions exist.
std::unique_ptr<ChildProcess> start_vesk_service();

/// Runs `moxel send` to completion (it waits for a subscriber and for the
/// acknowledgments); its exit code.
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
