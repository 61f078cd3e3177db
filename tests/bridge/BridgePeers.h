#pragma once

#include "ChildProcess.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace moxel_test {

/// A `moxel bridge --port 0` process on `domain` with `args`, and the port
/// it printed.
struct RunningBridge
{
    std::unique_ptr<moxel::harness::ChildProcess> process;
    std::string host;
    uint16_t port = 0;

    std::string url() const { return "ws://" + host + ":" + std::to_string(port); }
};

/// Starts the bridge; throws std::runtime_error when it does not say where it serves.
RunningBridge start_bridge(uint32_t domain, const std::vector<std::string>& args = {});

/// A field of /proc/PID/status as a number ("VmRSS" in kB, "Threads").
uint64_t process_status(int pid, const std::string& field);

/// Sets the process's peak resident memory ("VmHWM") back to what it holds now.
void reset_peak_rss(int pid);

/// The official Foxglove client (tests/bridge/node/bridge_client.mjs) on
/// a bridge: commands go to it through a FIFO, its events come back one
/// JSON object per line.
class BridgeClient
{
public:
    /// `origin` and `host`, when given, go in the handshake's Origin and
    /// Host headers (as a browser sends them).
    explicit BridgeClient(const std::string& url, const std::string& origin = "", const std::string& host = "");
    ~BridgeClient();

    BridgeClient(const BridgeClient&) = delete;
    BridgeClient& operator=(const BridgeClient&) = delete;

    void send(const nlohmann::json& command);

    /// The first event not yet returned by a wait (in order) that `match`
    /// takes; the events before it are kept in `events()`. nullopt when
    /// none came within `timeout`.
    std::optional<nlohmann::json> wait_for(const std::function<bool(const nlohmann::json&)>& match,
                                           std::chrono::milliseconds timeout);

    /// The first event named `name` after the last one a wait returned.
    std::optional<nlohmann::json> wait_for_event(const std::string& name, std::chrono::milliseconds timeout);

    /// Every event read so far.
    const std::vector<nlohmann::json>& events() const { return events_; }

private:
    std::string folder_;
    std::string fifo_;
    int fd_ = -1;
    std::unique_ptr<moxel::harness::ChildProcess> process_;
    std::vector<nlohmann::json> events_;
    std::size_t next_ = 0;
};

/// One run of bridge_client.mjs in one of its single-shot modes (--get,
/// --cycles, --probe); its last JSON event.
nlohmann::json run_bridge_client(const std::vector<std::string>& args, std::chrono::milliseconds timeout);

/// tests/bridge/node/bridge_attack.mjs on a bridge: `args` are its attack
/// and options. Ended (by its PID) when destroyed.
class BridgeAttack
{
public:
    BridgeAttack(const std::string& url, const std::vector<std::string>& args);

    /// Waits until `count` events named `name` came (counting those already
    /// seen); false when `timeout` ran out first.
    bool wait_for_events(const std::string& name, std::size_t count, std::chrono::milliseconds timeout);

    /// Every event read so far.
    const std::vector<nlohmann::json>& events() const { return events_; }

private:
    std::unique_ptr<moxel::harness::ChildProcess> process_;
    std::vector<nlohmann::json> events_;
};

}  // namespace moxel_test
