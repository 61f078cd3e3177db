#include "OneWayFlow.h"

#include <cstdio>

namespace moxel_bench {

void run_throughput(BenchSetup& setup, Figures& figures)
{
    const std::vector<PayloadSize> sizes = {{"4B", 4, setup.count(100000, 100)},
                                            {"64KiB", 65536, setup.count(20000, 40)}};
    const int rounds = setup.quick ? 3 : 7;
    std::printf("\n== throughput, one way, as fast as the writer may send (%d alternating rounds, median round)\n",
                rounds);
    compare_moxel_and_raw(figures, {"throughput_msgs_per_s", "throughput_MB_per_s", "delivered", "throughput_ratio"},
                          sizes, rounds, [&](TransportKind kind, const PayloadSize& size) {
                              return one_way(setup, kind, size.bytes, size.per_round);
                          });
}

}  // namespace moxel_bench
