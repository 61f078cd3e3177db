// Instructions per delivered message, counted by callgrind (Callgrind.h):
// the follower of a one-way flow, Moxel's and raw Fast DDS's.
#include "BenchSetup.h"
#include "Callgrind.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace moxel_bench {
namespace {

// The leader sends in bursts and waits for each to be acknowledged: a
// follower slowed down some fifty times by callgrind never lets a writer's
// history fill, so that no publish waits out its time.
constexpr uint64_t burst = 100;

/// The instructions of a follower process that took `count` messages of `size` bytes.
std::optional<double> follower_instructions(BenchSetup& setup, TransportKind kind, std::size_t size, uint64_t count)
{
    const std::string out_file = setup.work_dir + "/callgrind-" + name_of(kind) + "-" + std::to_string(size) + "-" +
                                 std::to_string(count) + ".out";
    const std::vector<std::string> launcher = callgrind_launcher(out_file);
    FollowerPair pair(setup, kind, FollowerRole::count, count, "", [](const BenchMessage&) {}, 0, false, launcher);
    std::vector<uint8_t> payload(size, 0x5A);
    for (uint32_t sequence = 0; sequence < count; ++sequence)
    {
        std::memcpy(payload.data(), &sequence, std::min(payload.size(), sizeof sequence));
        pair.leader().send("Bench_Follower", "flow", payload.data(), payload.size());
        if ((sequence + 1) % burst == 0 && !pair.leader().wait_for_acknowledgments(std::chrono::seconds(60)))
        {
            throw std::runtime_error(std::string("the ") + name_of(kind) + " follower under callgrind did not acknowledge");
        }
    }
    const auto result = pair.result(std::chrono::seconds(300));
    if (!result || result->empty() || (*result)[0] != double(count))
    {
        throw std::runtime_error(std::string("the ") + name_of(kind) + " follower under callgrind did not get every message");
    }
    if (pair.wait_for_follower_exit(std::chrono::seconds(120)) != 0)
    {
        throw std::runtime_error(std::string("the ") + name_of(kind) + " follower under callgrind did not end");
    }
    return callgrind_instructions(out_file);
}

}  // namespace

void run_instructions(BenchSetup& setup, Figures& figures)
{
    if (!callgrind_available())
    {
        std::printf("\n== instructions per message: valgrind is missing (Debian's valgrind), skipped\n");
        return;
    }
    struct Size
    {
        const char* name;
        std::size_t bytes;
        uint64_t short_flow, long_flow;
    };
    const Size sizes[] = {{"4B", 4, setup.count(1000, 200), setup.count(6000, 400)},
                          {"64KiB", 65536, setup.count(200, 100), setup.count(1200, 200)}};
    std::printf("\n== instructions per delivered message, one way, the follower under callgrind\n");
    std::printf("%-8s %-7s %14s\n", "", "payload", "instructions");
    for (const Size& size : sizes)
    {
        std::optional<double> per_message[2];
        const TransportKind kinds[] = {TransportKind::moxel, TransportKind::raw};
        for (int i = 0; i < 2; ++i)
        {
            const auto few = follower_instructions(setup, kinds[i], size.bytes, size.short_flow);
            const auto many = follower_instructions(setup, kinds[i], size.bytes, size.long_flow);
            per_message[i] = moxel_bench::per_message(few, many, size.short_flow, size.long_flow);
            const std::string name = name_of(kinds[i]);
            figures.set("instructions_per_message." + name + "." + size.name, per_message[i]);
            std::printf("%-8s %-7s %14.0f\n", name.c_str(), size.name, per_message[i].value_or(NAN));
        }
        const auto moxel_raw = ratio(per_message[0], per_message[1]);
        figures.set(std::string("instructions_ratio.moxel_raw.") + size.name, moxel_raw);
        std::printf("moxel/raw %s: %.3f\n", size.name, moxel_raw.value_or(NAN));
    }
}

}  // namespace moxel_bench
