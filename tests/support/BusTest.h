#pragma once

#include "moxel/Moxel.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace moxel_test {

/// A log function that drops every line.
void quiet(const std::string& line);

/// A DDS domain that no other test process on this host uses while this
/// process lives: ctest -j runs tests side by side, and two on one domain
/// would see each other's members. Derived from the process id (as Fast
/// DDS's own tests do) and claimed with a lock, so that it never collides.
/// Each call gives another one. Domain 0 is the service's and never given.
uint32_t test_domain();

/// Keeps the lines of a client's log, for a test to look for what it said.
class LogRecord
{
public:
    /// A log function that records into this object, which must outlive the client.
    Moxel::LogFunction function();

    /// Every line recorded so far, in order.
    std::vector<std::string> lines() const;

    /// The lines that contain every one of `texts`.
    std::vector<std::string> lines_with(const std::vector<std::string>& texts) const;

    /// Waits until at least `count` lines contain every one of `texts`;
    /// false when `timeout` ran out first.
    bool wait_for(const std::vector<std::string>& texts, std::size_t count, std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

/// Waits until `condition` holds, looking every few ms; false when `timeout`
/// ran out first.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

/// A bus client on `domain` with the bus's usual client setting.
inline std::unique_ptr<Moxel> make_client(uint32_t domain, const std::string& name, Moxel::LogFunction log = quiet)
{
    return std::make_unique<Moxel>(domain, Moxel::default_client_setting, name, std::move(log));
}

}  // namespace moxel_test
