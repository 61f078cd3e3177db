#pragma once

#include "discovery/ReaderRole.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace moxel::detail {

/// Why a subscription dropped a message that one of its readers took.
enum class DropReason : uint8_t
{
    /// Retained by its writer for late joiners, and older than the window.
    stale_replay,
    /// A second copy, through another reader of the subscription, of a
    /// message already delivered.
    duplicate,
    /// Came after a later message of the same writer had been delivered.
    out_of_order,
    /// Its bytes are not exactly one message of the wire type.
    malformed,
};

constexpr std::size_t drop_reason_count = 4;

/// Which copies of each writer's messages a subscription delivers, in what
/// order, and which it drops. A plain value type: no locks (its owner calls
/// it from one thread at a time), no Fast DDS types.
///
/// A writer can reach a subscription through more than one of its readers
/// (a Moxel writer matches the companions too), and a writer need not match
/// them all at the same moment: one that matches a companion first sends it
/// what it writes, gets the companion's acknowledgment, and may leave before
/// it ever matches the reader its QoS calls for. So no copy is thrown away
/// on the ground of the reader it came through:
/// - each writer has a preferred reader (from its announced QoS); what that
///   reader takes is delivered in sequence order;
/// - what another reader takes is held: dropped as a duplicate once the
///   preferred reader delivers the same sequence number, and delivered in
///   its place when the preferred reader passes it by (a later number), when
///   the writer leaves, or when it has been held for `hold_window` (then
///   those held next in sequence; a copy beyond a gap waits up to
///   `give_up_window` for the preferred reader to fill the gap);
/// - a writer whose preferred reader has brought nothing by the time its
///   first copy's hold ran out is delivered through the reader that brings it.
/// Sequence numbers of one writer only grow, so a number at or below the
/// last delivered one is a duplicate, or out of order when it was skipped.
///
/// `Reader` names the reader a copy came through: a ReaderRole, or anything
/// with == and < (the order of preference) whose default is the reader of a
/// writer that was never preferred otherwise.
template <typename Key, typename Message, typename Reader = ReaderRole>
class DeliveryLedger
{
public:
    using Clock = std::chrono::steady_clock;
    using SystemTime = std::chrono::system_clock::time_point;

    struct Limits
    {
        std::chrono::milliseconds hold_window{250};
        std::chrono::milliseconds give_up_window{5000};
        /// Past either bound, the oldest held copy of the writer at hand is delivered.
        std::size_t max_held = 256;
        std::size_t max_held_bytes = 8u << 20;
    };

    DeliveryLedger() = default;
    explicit DeliveryLedger(Limits limits) : limits_(limits) {}

    /// The reader that `writer`'s announced QoS calls for.
    void prefer(const Key& writer, Reader role)
    {
        Writer& state = writer_state(writer);
        if (!state.rerouted)
        {
            state.preferred = role;
        }
    }

    /// What becomes of one copy that arrives.
    struct Verdict
    {
        enum Kind
        {
            /// Deliver it now, after what the sink was just told to deliver.
            deliver,
            /// The ledger keeps it (made by `make`), for later.
            hold,
            /// Drop it for `reason`.
            drop,
        } kind;
        DropReason reason = DropReason::duplicate;
        /// When the first copy of any of the writer's messages arrived here,
        /// for the replay rule.
        SystemTime first_arrival;
    };

    /// A copy of message `sequence` of `writer` that the reader of `role`
    /// took, `arrived` at that moment. The sink is told
    /// `deliver(writer, sequence, message, first_arrival)` for held copies
    /// that go to the callback now, in order and before this one,
    /// `drop(writer, sequence, reason, message)` for held copies dropped, and
    /// `rerouted(writer, role)` when a writer is delivered through another
    /// reader than its preferred one. `make()` makes the Message of this copy,
    /// called only when the ledger holds it: the common copy, delivered or
    /// dropped at once, is never moved into the ledger.
    template <typename Sink, typename Make>
    Verdict arrive(const Key& writer, Reader role, uint64_t sequence, SystemTime arrived, std::size_t bytes,
                   Clock::time_point now, Sink& sink, Make&& make)
    {
        Writer& state = writer_state(writer);
        if (!state.first_arrival)
        {
            state.first_arrival = arrived;
        }
        const SystemTime first_arrival = *state.first_arrival;
        if (sequence <= state.last)
        {
            return {Verdict::drop, was_skipped(state, sequence) ? DropReason::out_of_order : DropReason::duplicate,
                    first_arrival};
        }
        if (role == state.preferred)
        {
            state.preferred_delivered = true;
            while (!state.held.empty() && state.held.front().sequence < sequence)
            {
                release_front(writer, state, sink);
            }
            if (!state.held.empty() && state.held.front().sequence == sequence)
            {
                HeldCopy copy = take_front(state);
                sink.drop(writer, sequence, DropReason::duplicate, std::move(copy.message));
            }
            note_delivered(state, sequence);
            return {Verdict::deliver, DropReason::duplicate, first_arrival};
        }
        auto at = std::lower_bound(state.held.begin(), state.held.end(), sequence,
                                   [](const HeldCopy& copy, uint64_t number) { return copy.sequence < number; });
        if (at != state.held.end() && at->sequence == sequence)
        {
            // A copy through a third reader.
            return {Verdict::drop, DropReason::duplicate, first_arrival};
        }
        state.held.insert(at, HeldCopy{sequence, role, now, bytes, make()});
        ++held_count_;
        held_bytes_ += bytes;
        while (!state.held.empty() && (held_count_ > limits_.max_held || held_bytes_ > limits_.max_held_bytes))
        {
            release_front(writer, state, sink);
        }
        return {Verdict::hold, DropReason::duplicate, first_arrival};
    }

    /// Delivers what has been held long enough (see the class comment).
    template <typename Sink>
    void expire(Clock::time_point now, Sink& sink)
    {
        if (held_count_ == 0)
        {
            return;
        }
        for (auto& [writer, state] : writers_)
        {
            if (state.held.empty() || now < state.held.front().since + limits_.hold_window)
            {
                continue;
            }
            if (!state.preferred_delivered)
            {
                Reader best = state.held.front().role;
                for (const HeldCopy& copy : state.held)
                {
                    best = std::min(best, copy.role);
                }
                state.preferred = best;
                state.rerouted = true;
                sink.rerouted(writer, best);
                while (!state.held.empty())
                {
                    release_front(writer, state, sink);
                }
                continue;
            }
            while (!state.held.empty() && now >= state.held.front().since + limits_.hold_window &&
                   (state.held.front().sequence == state.last + 1 ||
                    now >= state.held.front().since + limits_.give_up_window))
            {
                release_front(writer, state, sink);
            }
        }
    }

    /// When expire() has something to do next; nullopt while nothing is held.
    std::optional<Clock::time_point> next_deadline() const
    {
        std::optional<Clock::time_point> next;
        if (held_count_ == 0)
        {
            return next;
        }
        for (const auto& [writer, state] : writers_)
        {
            if (state.held.empty())
            {
                continue;
            }
            const HeldCopy& front = state.held.front();
            const bool waits_for_gap = state.preferred_delivered && front.sequence != state.last + 1;
            const Clock::time_point due = front.since + (waits_for_gap ? limits_.give_up_window : limits_.hold_window);
            next = next ? std::min(*next, due) : due;
        }
        return next;
    }

    /// `writer` has left: what is held of it is delivered, and it is forgotten.
    template <typename Sink>
    void depart(const Key& writer, Sink& sink)
    {
        auto it = writers_.find(writer);
        if (it == writers_.end())
        {
            return;
        }
        while (!it->second.held.empty())
        {
            release_front(writer, it->second, sink);
        }
        cached_ = nullptr;
        writers_.erase(it);
    }

    /// The writers known to the ledger.
    std::vector<Key> writers() const
    {
        std::vector<Key> keys;
        keys.reserve(writers_.size());
        for (const auto& entry : writers_)
        {
            keys.push_back(entry.first);
        }
        return keys;
    }

    std::size_t held() const { return held_count_; }

    /// Every writer's preferred reader, and the reader of every copy held,
    /// becomes `successor(reader)`: for readers that take over from others,
    /// which bring the same writers' messages from then on.
    template <typename Successor>
    void hand_over(Successor&& successor)
    {
        for (auto& [writer, state] : writers_)
        {
            state.preferred = successor(state.preferred);
            for (HeldCopy& copy : state.held)
            {
                copy.role = successor(copy.role);
            }
        }
    }

private:
    struct HeldCopy
    {
        uint64_t sequence;
        Reader role;
        Clock::time_point since;
        std::size_t bytes;
        Message message;
    };

    /// A span of sequence numbers that went by without a delivery.
    struct Skipped
    {
        uint64_t first;
        uint64_t last;
    };
    // Enough to tell a late copy from a duplicate; older spans are forgotten.
    static constexpr std::size_t max_skipped_spans = 8;

    struct Writer
    {
        Reader preferred{};
        bool rerouted = false;
        bool preferred_delivered = false;
        uint64_t last = 0;
        std::optional<SystemTime> first_arrival;
        std::vector<Skipped> skipped;
        std::vector<HeldCopy> held;  // by sequence number, all above `last`
    };

    Writer& writer_state(const Key& writer)
    {
        // Most flows come from one writer at a time.
        if (cached_ != nullptr && cached_->first == writer)
        {
            return cached_->second;
        }
        cached_ = &*writers_.try_emplace(writer).first;
        return cached_->second;
    }

    static bool was_skipped(const Writer& state, uint64_t sequence)
    {
        return std::any_of(state.skipped.begin(), state.skipped.end(),
                           [&](const Skipped& span) { return span.first <= sequence && sequence <= span.last; });
    }

    HeldCopy take_front(Writer& state)
    {
        HeldCopy copy = std::move(state.held.front());
        state.held.erase(state.held.begin());
        --held_count_;
        held_bytes_ -= copy.bytes;
        return copy;
    }

    template <typename Sink>
    void release_front(const Key& writer, Writer& state, Sink& sink)
    {
        HeldCopy copy = take_front(state);
        emit(writer, state, copy.sequence, std::move(copy.message), sink);
    }

    /// `sequence` goes to the callback: what it passes over was skipped.
    static void note_delivered(Writer& state, uint64_t sequence)
    {
        if (sequence > state.last + 1)
        {
            if (state.skipped.size() == max_skipped_spans)
            {
                state.skipped.erase(state.skipped.begin());
            }
            state.skipped.push_back({state.last + 1, sequence - 1});
        }
        state.last = sequence;
    }

    template <typename Sink>
    void emit(const Key& writer, Writer& state, uint64_t sequence, Message&& message, Sink& sink)
    {
        note_delivered(state, sequence);
        sink.deliver(writer, sequence, std::move(message), state.first_arrival.value_or(SystemTime{}));
    }

    Limits limits_;
    std::map<Key, Writer> writers_;
    std::pair<const Key, Writer>* cached_ = nullptr;
    std::size_t held_count_ = 0;
    std::size_t held_bytes_ = 0;
};

}  // namespace moxel::detail
