// Which copies of a writer's messages a subscription delivers, in what order,
// and which it drops: the ledger's rule as a table of arrivals.
#include "pubsub/DeliveryLedger.h"
#include "pubsub/ReaderSlot.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using moxel::detail::DropReason;
using moxel::detail::ReaderRole;
using Ledger = moxel::detail::DeliveryLedger<int, std::string>;
using namespace std::chrono_literals;

constexpr ReaderRole tl = ReaderRole::transient_local;
constexpr ReaderRole vol = ReaderRole::volatile_companion;
constexpr ReaderRole be = ReaderRole::best_effort_companion;

struct Step
{
    enum Kind { arrive, expire, depart, prefer } kind;
    ReaderRole role = tl;
    uint64_t sequence = 0;
    std::chrono::milliseconds at{0};
};

Step on(ReaderRole role, uint64_t sequence, std::chrono::milliseconds at = 0ms)
{
    return {Step::arrive, role, sequence, at};
}
Step expire_at(std::chrono::milliseconds at) { return {Step::expire, tl, 0, at}; }
Step writer_leaves() { return {Step::depart}; }
Step prefers(ReaderRole role) { return {Step::prefer, role}; }

struct Drop
{
    uint64_t sequence;
    DropReason reason;
    bool operator==(const Drop& other) const { return sequence == other.sequence && reason == other.reason; }
};

std::ostream& operator<<(std::ostream& out, const Drop& drop)
{
    return out << "{" << drop.sequence << ", reason " << static_cast<int>(drop.reason) << "}";
}

struct LedgerCase
{
    const char* name;
    std::vector<Step> steps;
    std::vector<uint64_t> delivered;
    std::vector<Drop> dropped;
    std::vector<ReaderRole> rerouted = {};
};

/// Records what the ledger tells, checking that each message it hands on is the one it was given.
struct Recorder
{
    std::vector<uint64_t> delivered;
    std::vector<Drop> dropped;
    std::vector<ReaderRole> routes;

    void deliver(int, uint64_t sequence, std::string&& message, Ledger::SystemTime)
    {
        EXPECT_EQ(message.substr(message.find(':') + 1), std::to_string(sequence));
        delivered.push_back(sequence);
    }
    void drop(int, uint64_t sequence, DropReason reason, std::string&&) { dropped.push_back({sequence, reason}); }
    void rerouted(int, ReaderRole role) { routes.push_back(role); }

    /// A copy arrives; what the ledger says of it is recorded like the rest.
    void arrive(Ledger& ledger, int writer, ReaderRole role, uint64_t sequence, Ledger::Clock::time_point now)
    {
        const auto verdict = ledger.arrive(writer, role, sequence, Ledger::SystemTime{}, 4, now, *this, [&] {
            return std::to_string(static_cast<int>(role)) + ":" + std::to_string(sequence);
        });
        if (verdict.kind == Ledger::Verdict::deliver)
        {
            delivered.push_back(sequence);
        }
        else if (verdict.kind == Ledger::Verdict::drop)
        {
            dropped.push_back({sequence, verdict.reason});
        }
    }
};

void PrintTo(const LedgerCase& c, std::ostream* out)
{
    *out << c.name;
}

class DeliveryLedgerCase : public ::testing::TestWithParam<LedgerCase>
{
};

TEST_P(DeliveryLedgerCase, DeliversEachMessageOnceInOrder)
{
    const LedgerCase& c = GetParam();
    Ledger::Limits limits;
    limits.hold_window = 250ms;
    limits.give_up_window = 5000ms;
    limits.max_held = 3;
    Ledger ledger(limits);
    Recorder recorder;
    const auto start = Ledger::Clock::time_point{} + 1h;
    for (const Step& step : c.steps)
    {
        switch (step.kind)
        {
        case Step::arrive:
            recorder.arrive(ledger, 1, step.role, step.sequence, start + step.at);
            break;
        case Step::expire:
            ledger.expire(start + step.at, recorder);
            break;
        case Step::depart:
            ledger.depart(1, recorder);
            break;
        case Step::prefer:
            ledger.prefer(1, step.role);
            break;
        }
    }
    EXPECT_EQ(recorder.delivered, c.delivered);
    EXPECT_EQ(recorder.dropped, c.dropped);
    EXPECT_EQ(recorder.routes, c.rerouted);
}

INSTANTIATE_TEST_SUITE_P(
    Arrivals, DeliveryLedgerCase,
    ::testing::Values(
        LedgerCase{"preferred_reader_alone", {on(tl, 1), on(tl, 2), on(tl, 3)}, {1, 2, 3}, {}},
        LedgerCase{"companion_copies_after_the_preferred_reader's",
                   {on(tl, 1), on(vol, 1), on(be, 1), on(tl, 2), on(vol, 2)},
                   {1, 2},
                   {{1, DropReason::duplicate}, {1, DropReason::duplicate}, {2, DropReason::duplicate}}},
        LedgerCase{"companion_copies_first_wait_for_the_preferred_reader",
                   {on(vol, 1), on(vol, 2), on(tl, 1), on(tl, 2)},
                   {1, 2},
                   {{1, DropReason::duplicate}, {2, DropReason::duplicate}}},
        LedgerCase{"a_copy_through_a_third_reader_is_a_duplicate",
                   {on(vol, 1), on(be, 1), on(tl, 1)},
                   {1},
                   {{1, DropReason::duplicate}, {1, DropReason::duplicate}}},
        // The writer matched a companion, had its message acknowledged there, and left.
        LedgerCase{"writer_that_leaves_having_reached_only_a_companion",
                   {on(vol, 1), on(vol, 2), writer_leaves()},
                   {1, 2},
                   {}},
        LedgerCase{"writer_that_reaches_only_a_companion_is_rerouted_after_the_hold",
                   {on(vol, 1, 0ms), expire_at(249ms), expire_at(250ms), on(vol, 2, 300ms), on(tl, 2, 310ms)},
                   {1, 2},
                   {{2, DropReason::duplicate}},
                   {vol}},
        LedgerCase{"rerouted_to_the_most_reliable_reader_that_brought_copies",
                   {on(be, 1, 0ms), on(vol, 2, 1ms), expire_at(260ms)},
                   {1, 2},
                   {},
                   {vol}},
        // A companion that matched earlier has copies from before the preferred reader's first.
        LedgerCase{"companion_copies_before_the_preferred_reader's_first",
                   {on(vol, 3), on(vol, 4), on(tl, 5)},
                   {3, 4, 5},
                   {}},
        LedgerCase{"preferred_reader_that_lags_is_overtaken_by_the_next_in_sequence",
                   {on(tl, 1, 0ms), on(vol, 2, 10ms), on(vol, 3, 20ms), expire_at(300ms), on(tl, 2, 400ms),
                    on(tl, 3, 400ms)},
                   {1, 2, 3},
                   {{2, DropReason::duplicate}, {3, DropReason::duplicate}}},
        // A best-effort copy beyond a gap waits for the preferred reader to repair the gap.
        LedgerCase{"copy_beyond_a_gap_waits_for_the_gap",
                   {on(tl, 1, 0ms), on(be, 3, 10ms), expire_at(300ms), on(tl, 2, 1000ms), on(tl, 3, 1000ms)},
                   {1, 2, 3},
                   {{3, DropReason::duplicate}}},
        LedgerCase{"copy_beyond_a_gap_is_delivered_at_last",
                   {on(tl, 1, 0ms), on(be, 3, 10ms), expire_at(5010ms), on(tl, 2, 6000ms)},
                   {1, 3},
                   {{2, DropReason::out_of_order}}},
        LedgerCase{"older_message_after_a_newer_one", {on(tl, 5), on(vol, 3), on(tl, 5)}, {5},
                   {{3, DropReason::out_of_order}, {5, DropReason::duplicate}}},
        LedgerCase{"more_held_than_the_bound_delivers_the_oldest",
                   {on(vol, 1), on(vol, 2), on(vol, 3), on(vol, 4), on(tl, 4)},
                   {1, 2, 3, 4},
                   {{4, DropReason::duplicate}}},
        LedgerCase{"volatile_writer_through_its_companion",
                   {prefers(vol), on(vol, 1), on(be, 1), on(be, 2), on(vol, 2)},
                   {1, 2},
                   {{1, DropReason::duplicate}, {2, DropReason::duplicate}}}),
    [](const ::testing::TestParamInfo<LedgerCase>& info) {
        std::string name = info.param.name;
        for (char& c : name)
        {
            if (!std::isalnum(static_cast<unsigned char>(c)))
            {
                c = '_';
            }
        }
        return name;
    });

TEST(DeliveryLedger, ForgetsAWriterThatLeft)
{
    Ledger ledger;
    Recorder recorder;
    recorder.arrive(ledger, 7, tl, 1, Ledger::Clock::now());
    EXPECT_EQ(ledger.writers(), std::vector<int>{7});
    ledger.depart(7, recorder);
    EXPECT_TRUE(ledger.writers().empty());
    // A writer met again starts afresh.
    recorder.arrive(ledger, 7, tl, 1, Ledger::Clock::now());
    EXPECT_EQ(recorder.delivered, (std::vector<uint64_t>{1, 1}));
}

TEST(DeliveryLedger, SaysWhenAHeldCopyIsDue)
{
    Ledger ledger;
    Recorder recorder;
    const auto now = Ledger::Clock::now();
    EXPECT_FALSE(ledger.next_deadline());
    recorder.arrive(ledger, 1, vol, 1, now);
    ASSERT_TRUE(ledger.next_deadline());
    EXPECT_EQ(*ledger.next_deadline(), now + Ledger::Limits{}.hold_window);
    recorder.arrive(ledger, 1, tl, 1, now);
    EXPECT_FALSE(ledger.next_deadline());
}

// A participant taking over from another: its readers (incoming) bring the
// same writers, and replay what was delivered, while the current ones still
// deliver; then they take over.
using moxel::detail::ReaderSlot;
using SlotLedger = moxel::detail::DeliveryLedger<int, std::string, ReaderSlot>;

struct HandOverStep
{
    enum Kind { arrive, expire, hand_over, prefer } kind;
    ReaderSlot reader;
    uint64_t sequence = 0;
    std::chrono::milliseconds at{0};
};

HandOverStep current(uint64_t sequence, std::chrono::milliseconds at = 0ms)
{
    return {HandOverStep::arrive, {tl, false}, sequence, at};
}
HandOverStep incoming(uint64_t sequence, std::chrono::milliseconds at = 0ms)
{
    return {HandOverStep::arrive, {tl, true}, sequence, at};
}
HandOverStep incoming_takes_over() { return {HandOverStep::hand_over, {}}; }

struct HandOverCase
{
    const char* name;
    std::vector<HandOverStep> steps;
    std::vector<uint64_t> delivered;
    std::vector<Drop> dropped;
};

struct SlotRecorder
{
    std::vector<uint64_t> delivered;
    std::vector<Drop> dropped;

    void deliver(int, uint64_t sequence, std::string&&, SlotLedger::SystemTime) { delivered.push_back(sequence); }
    void drop(int, uint64_t sequence, DropReason reason, std::string&&) { dropped.push_back({sequence, reason}); }
    void rerouted(int, ReaderSlot) {}
};

TEST(DeliveryLedger, HandsOverToIncomingReadersWithoutLossOrDuplicates)
{
    const HandOverCase cases[] = {
        {"incoming copies wait for the current reader's",
         {current(1), incoming(1), incoming(2), current(2)},
         {1, 2},
         {{1, DropReason::duplicate}, {2, DropReason::duplicate}}},
        {"the incoming replay of what was delivered",
         {current(1), current(2), current(3), incoming(1), incoming(2), incoming(3)},
         {1, 2, 3},
         {{1, DropReason::duplicate}, {2, DropReason::duplicate}, {3, DropReason::duplicate}}},
        // The incoming reader's first is 3: the writer let 2 go once the
        // current reader had it, which has not been taken yet.
        {"an incoming copy ahead of one the current reader still holds",
         {current(1), incoming(3), current(2), current(3)},
         {1, 2, 3},
         {{3, DropReason::duplicate}}},
        // Once it has taken over, the incoming reader is the current one.
        {"after the hand-over, what the incoming reader held goes first",
         {current(1), incoming(2), incoming(3), incoming_takes_over(), current(4)},
         {1, 2, 3, 4},
         {}},
        {"after the hand-over, the current reader's last copies were already delivered",
         {current(1), current(2), incoming(2), incoming_takes_over(), current(3)},
         {1, 2, 3},
         {{2, DropReason::duplicate}}},
        {"a writer only the incoming participant knows",
         {{HandOverStep::prefer, {tl, true}}, incoming(1), incoming(2)},
         {1, 2},
         {}},
        {"a writer whose current copies stopped", {current(1), incoming(2, 0ms), {HandOverStep::expire, {}, 0, 250ms}},
         {1, 2},
         {}},
    };
    for (const HandOverCase& c : cases)
    {
        SlotLedger ledger;
        SlotRecorder recorder;
        const auto start = SlotLedger::Clock::time_point{} + 1h;
        for (const HandOverStep& step : c.steps)
        {
            switch (step.kind)
            {
            case HandOverStep::arrive: {
                const auto verdict = ledger.arrive(1, step.reader, step.sequence, SlotLedger::SystemTime{}, 4,
                                                   start + step.at, recorder, [] { return std::string(); });
                if (verdict.kind == SlotLedger::Verdict::deliver)
                {
                    recorder.delivered.push_back(step.sequence);
                }
                else if (verdict.kind == SlotLedger::Verdict::drop)
                {
                    recorder.dropped.push_back({step.sequence, verdict.reason});
                }
                break;
            }
            case HandOverStep::expire:
                ledger.expire(start + step.at, recorder);
                break;
            case HandOverStep::hand_over:
                ledger.hand_over(ReaderSlot::after_hand_over);
                break;
            case HandOverStep::prefer:
                ledger.prefer(1, step.reader);
                break;
            }
        }
        EXPECT_EQ(recorder.delivered, c.delivered) << c.name;
        EXPECT_EQ(recorder.dropped, c.dropped) << c.name;
    }
}

}  // namespace
