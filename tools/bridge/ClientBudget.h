#pragma once

// What one client of the bridge may make it hold, and what it may be sent
// or may send at a given moment. A value type with no sockets: the server
// measures what a client holds (ConnectionHold) and asks.

#include <cstddef>
#include <vector>

namespace moxel::bridge {

/// What the bridge holds for one client at a moment.
struct Hold
{
    std::size_t queued_bytes = 0;     ///< payload bytes waiting to be sent to it
    std::size_t messages = 0;         ///< message buffers alive: queued, being received, in hand
    std::size_t receiving_bytes = 0;  ///< room reserved for the message it is sending
};

class ClientBudget
{
public:
    /// Counted for each message buffer besides its payload: the object, its
    /// shared block, the allocator's headers and its place in the send queue.
    /// An empty pong costs this much.
    static constexpr std::size_t message_cost = 256;
    /// Subscriptions of one client, at most one per channel.
    static constexpr std::size_t max_subscriptions = 1024;
    /// Client channels that one client advertised, allowed or refused.
    static constexpr std::size_t max_client_channels = 1024;
    /// The largest text frame: every request of the protocol fits many times
    /// over, and the JSON tree of one stays a few tens of MiB.
    static constexpr std::size_t max_text_frame = 1024 * 1024;
    /// The longest topic a client channel may name.
    static constexpr std::size_t max_topic_length = 255;
    /// A client may always send a frame this large, however full its queue:
    /// a request must be able to reach the bridge.
    static constexpr std::size_t min_frame_room = 64 * 1024;

    /// `bytes`: what one client may make the bridge hold (--max-queue);
    /// `max_frame`: the largest frame a client may send in any case.
    ClientBudget(std::size_t bytes, std::size_t max_frame);

    std::size_t bytes() const { return bytes_; }

    /// Everything that `hold` counts, in bytes.
    static std::size_t held(const Hold& hold);

    /// Whether a message of the bus, a frame of `size` bytes, goes to the
    /// client: while it holds less than its share for them (seven eighths of
    /// the budget, the rest kept for replies), and always when it holds
    /// nothing (no buffer queued, none coming in), however large the message.
    /// Otherwise it is dropped.
    bool takes_bus_message(const Hold& hold, std::size_t size) const;

    /// Which of several messages of the bus (their frames' sizes, in order),
    /// sent to the client as one buffer, go to it: each one that keeps what
    /// it holds, with the ones taken before, within its share; the first
    /// always when it holds nothing (as takes_bus_message). One flag per
    /// message.
    std::vector<bool> takes_bus_messages(const Hold& hold, const std::vector<std::size_t>& sizes) const;

    /// Whether `size` bytes in one more buffer keep what the client holds
    /// within its share for the bus's messages: then all of them go.
    bool within_bus_share(const Hold& hold, std::size_t size) const;

    /// Whether anything else (a reply, an advertisement, a pong) of `size`
    /// bytes fits in the budget; when it does not, the client has stopped
    /// reading and is closed.
    bool takes_reply(const Hold& hold, std::size_t size) const;

    /// The largest frame the client may send now: what its budget leaves
    /// beside what waits to be sent to it, at least min_frame_room, at most
    /// max_frame.
    std::size_t frame_room(const Hold& hold) const;

private:
    std::size_t bytes_;
    std::size_t max_frame_;
};

}  // namespace moxel::bridge
