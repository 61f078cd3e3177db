#pragma once

#include "ChildProcess.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace moxel_test {

/// What the official MCAP reader (@mcap/core, run by Node.js) made of a
/// file: tests/record/node/check_mcap.mjs's report. `stream`: only the
/// streaming reader, for a file without its summary. Throws
/// std::runtime_error when the checker cannot run; a file the reader
/// rejects gives {"rejected": "<its error>"}.
nlohmann::json check_with_official_reader(const std::string& path, bool stream = false);

/// SHA-256 of `length` bytes, in lowercase hex (the checker's digests).
std::string sha256_hex(const uint8_t* bytes, std::size_t length);

/// A cyclone_peer process (on loopback) with `args`.
std::unique_ptr<moxel::harness::ChildProcess> cyclone(const std::vector<std::string>& args);

/// A `moxel record --verbose` process on `domain` with `args`; returns once
/// `subscriptions` of its subscriptions exist.
std::unique_ptr<moxel::harness::ChildProcess> start_recorder(uint32_t domain, const std::vector<std::string>& args,
                                                            std::size_t subscriptions);

/// Ends a recorder as Ctrl-C does; its exit code (-1 if it did not end).
int stop_recorder(moxel::harness::ChildProcess& recorder);

/// `index` as 4 little-endian bytes: the payload of numbered messages.
std::vector<uint8_t> index_bytes(uint32_t index);

/// The payload cyclone_peer's "pattern:SIZE" sends: byte i is (i * 31 + 7) mod 256.
std::vector<uint8_t> pattern_payload(std::size_t size);

}  // namespace moxel_test
