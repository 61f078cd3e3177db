#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

/// What discovery found of the bus: its members, and the writers and readers
/// of each topic (BusSurvey::snapshot, Moxel::snapshot).
namespace moxel {

/// A member of the bus: a DDS participant of any implementation.
struct BusMember
{
    /// The participant's name; empty for a participant that gives none.
    std::string name;
    /// Its GUID prefix, "01.0f.…", which tells members of one name apart.
    std::string guid_prefix;
};

/// A writer or a reader that a member announced on a topic.
struct BusEndpoint
{
    bool is_writer = false;
    BusMember owner;
    /// The endpoint's GUID, "01.0f.….0.0.1.3".
    std::string guid;
    /// "reliable" or "best-effort".
    std::string reliability;
    /// "volatile", "transient-local", "transient" or "persistent".
    std::string durability;
    /// "keep-all,1000" where the endpoint says (Moxel endpoints do); empty
    /// otherwise: DDS discovery does not carry the history.
    std::string history;
    /// A companion reader of a Moxel subscription: that subscription's
    /// second reader for volatile or best-effort writers, not a subscription of its own.
    bool companion = false;
    /// A reader's content filter as its member announced it ("" when it
    /// takes every message, or its implementation does not announce one).
    std::string filter_expression;
    std::vector<std::string> filter_parameters;
};

/// A writer and a reader on one topic that cannot match.
struct BusMismatch
{
    /// Indexes into BusTopic::endpoints.
    std::size_t writer = 0, reader = 0;
    /// What stops them: DDS QoS policy names ("DURABILITY", "RELIABILITY",
    /// "OWNERSHIP", "DEADLINE", "LIVELINESS", ...), "TYPE" or "PARTITION".
    std::vector<std::string> blockers;
};

/// What is known of one topic: its type, and its writers and readers.
struct BusTopic
{
    std::string type_name;
    /// Writers first, then readers, each by owner name.
    std::vector<BusEndpoint> endpoints;
    /// Every writer-reader pair of the topic that cannot match.
    std::vector<BusMismatch> mismatches;
};

/// The members of the bus and its topics, as discovery reported them so far.
struct BusSnapshot
{
    /// By name, then GUID prefix.
    std::vector<BusMember> members;
    std::map<std::string, BusTopic> topics;
};

}  // namespace moxel
