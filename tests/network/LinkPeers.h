#pragma once

#include "LinkHosts.h"

#include "BusPeer.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace moxel_test {

/// Why these hosts cannot carry a link test here, or "".
std::string skip_reason(const LinkHosts& hosts);

/// A `link_peer` with `args` in `host`, with the multi-host profile unless
/// `extra_env` sets FASTRTPS_DEFAULT_PROFILES_FILE.
std::unique_ptr<ChildProcess> start_peer(const NamespaceHost& host, const std::vector<std::string>& args,
                                         const std::vector<std::string>& extra_env = {});

/// What crossed: the numbers the subscriber got, in order of arrival, and
/// what the publisher said.
struct Crossing
{
    std::vector<uint32_t> got;
    long publisher_ms = -1;  // from the first publish to all acknowledged
    std::vector<std::string> publish_failures;
    // Fast DDS 2.9.1, under heavy loss, now and then takes a live remote
    // reader for removed (its participant gets a disposal of the reader's
    // discovery data that the reader's participant never sent): the writer
    // unmatches it for good while the reader still has the writer matched,
    // and what the writer publishes from then on never reaches it.
    bool writer_dropped_live_reader = false;
    // When the test read each "sent N" of a paced publisher.
    std::vector<std::pair<std::chrono::steady_clock::time_point, uint32_t>> sent;
};

/// Reads the subscriber's numbers until it got `last`, went quiet for
/// `quiet` or `deadline` came.
void read_numbers(ChildProcess& subscriber, uint32_t last, std::chrono::milliseconds quiet, Crossing& crossing,
                  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

/// Reads the publisher's output to its end.
void read_publisher_end(ChildProcess& publisher, Crossing& crossing);

/// What a peer printed, but its numbers, on stderr for a failure's diagnosis.
void dump(const std::string& role, const ChildProcess& peer);

/// `count` commands from host A to a subscriber on host B that was running
/// before the publisher started, each of `size` bytes; a burst when
/// `interval` is 0. The publisher waits for the subscription to match, or
/// publishes `at_once`.
Crossing cross(const LinkHosts& hosts, uint32_t count, std::chrono::milliseconds interval = std::chrono::milliseconds(0),
               bool at_once = false, std::size_t size = 4);

/// Every number from 0 to count - 1, once each, in order; no publish failed.
void expect_all_in_order(const Crossing& crossing, uint32_t count);

/// A figure for the test's output and its XML report.
void note(const std::string& line);

}  // namespace moxel_test
