#pragma once

#include "moxel/Moxel.h"

#include <cstdint>
#include <memory>
#include <string>

namespace moxel_test {

/// A log function that drops every line.
void quiet(const std::string& line);

/// A DDS domain that no other test process on this host uses while this
/// process lives: ctest -j runs tests side by side, and two on one domain
/// would see each other's members. Derived from the process id (as Fast
/// DDS's own tests do) and claimed with a lock, so that it never collides.
/// Each call gives another one. Domain 0 is the service's and never given.
uint32_t test_domain();

/// A bus client on `domain` with the bus's usual client setting.
inline std::unique_ptr<Moxel> make_client(uint32_t domain, const std::string& name, Moxel::LogFunction log = quiet)
{
    return std::make_unique<Moxel>(domain, Moxel::default_client_setting, name, std::move(log));
}

}  // namespace moxel_test
