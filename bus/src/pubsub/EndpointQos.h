#pragma once

#include <chrono>
#include <cstdint>

#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>

namespace moxel::detail {

/// Samples a writer keeps until every reader has acknowledged them, and a
/// reader keeps until its callback has taken them. A full history makes
/// `publish` wait, which is the back-pressure that keeps messages from loss.
constexpr int32_t history_depth = 1000;

/// How far back a new subscription accepts what a writer retained for late
/// joiners; older retained messages are stale and never delivered.
constexpr std::chrono::milliseconds late_joiner_window{1000};

/// Reliable, keep-all, transient-local writer that blocks for `blocking_ms`
/// when its history is full.
eprosima::fastdds::dds::DataWriterQos writer_qos(uint16_t blocking_ms);

/// The most samples one take of a subscription's reader asks for: the
/// subscription's queue bound.
constexpr int32_t max_samples_per_take = 256;

/// Reliable, keep-all, transient-local reader.
eprosima::fastdds::dds::DataReaderQos reader_qos();

/// A subscription's companion reader for writers that no transient-local
/// reader can match: reliable and volatile (`best_effort` false), or best
/// effort; keep-all like the subscription's own reader, and marked as a
/// companion in its user data so that other members count the subscription once.
eprosima::fastdds::dds::DataReaderQos companion_reader_qos(bool best_effort);

}  // namespace moxel::detail
