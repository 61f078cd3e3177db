// What one more message costs a Python subscriber's process against a C++
// one's, counted by callgrind (Callgrind.h): python_bench.py sink with its
// payloads lent as views and copied as bytes, and the benchmark's C++
// follower in the filter role, which does the same work (a count between
// "start" and "end"). The count that host noise does not move, beside the
// rates of run_python_costs.
#include "Callgrind.h"
#include "PythonCosts.h"
#include "OneWayFlow.h"
#include "PythonScript.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace moxel_bench {
namespace {

// Bursts, each acknowledged before the next: a subscriber slowed down many
// times by callgrind never lets a writer's history fill.
constexpr uint64_t burst = 100;

/// "start", `count` messages of `size` bytes, and "end".
void feed_in_bursts(BenchTransport& publisher, std::size_t size, uint64_t count, const std::string& whom)
{
    std::vector<uint8_t> payload(size, 0x5A);
    publisher.send("Bench_Follower", "start", nullptr, 0);
    for (uint32_t sequence = 0; sequence < count; ++sequence)
    {
        std::memcpy(payload.data(), &sequence, std::min(payload.size(), sizeof sequence));
        publisher.send("Bench_Follower", "flow", payload.data(), payload.size());
        if ((sequence + 1) % burst == 0 && !publisher.wait_for_acknowledgments(std::chrono::seconds(60)))
        {
            throw std::runtime_error("the " + whom + " under callgrind did not acknowledge");
        }
    }
    publisher.send("Bench_Follower", "end", nullptr, 0);
}

std::string out_file(BenchSetup& setup, const std::string& whom, std::size_t size, uint64_t count)
{
    return setup.work_dir + "/callgrind-" + whom + "-" + std::to_string(size) + "-" + std::to_string(count) + ".out";
}

std::optional<double> cpp_instructions(BenchSetup& setup, std::size_t size, uint64_t count)
{
    const std::string file = out_file(setup, "cpp-sink", size, count);
    FollowerPair pair(setup, TransportKind::moxel, FollowerRole::filter, 0, "", [](const BenchMessage&) {}, 0, false,
                      callgrind_launcher(file));
    feed_in_bursts(pair.leader(), size, count, "C++ follower");
    const auto numbers = pair.result(std::chrono::seconds(300));
    if (!numbers || numbers->empty() || (*numbers)[0] != double(count))
    {
        throw std::runtime_error("the C++ follower under callgrind did not get every message");
    }
    if (pair.wait_for_follower_exit(std::chrono::seconds(120)) != 0)
    {
        throw std::runtime_error("the C++ follower under callgrind did not end");
    }
    return callgrind_instructions(file);
}

std::optional<double> python_instructions(BenchSetup& setup, const PythonPayload& payload, std::size_t size,
                                          uint64_t count)
{
    const std::string file = out_file(setup, std::string("python-") + payload.option, size, count);
    const uint32_t domain = setup.take_domain();
    const auto publisher = flow_publisher(domain);
    PythonScript sink("sink", domain, {"--payload", payload.option}, callgrind_launcher(file));
    sink.wait_ready(std::chrono::seconds(120));
    if (!publisher->wait_for_peer(std::chrono::seconds(60)))
    {
        throw std::runtime_error("python_bench.py sink's reader under callgrind did not match within 60 s");
    }
    feed_in_bursts(*publisher, size, count, "Python sink");
    const std::string json = sink.figures(std::chrono::seconds(300));
    if (json_number(json, "received") != double(count))
    {
        throw std::runtime_error("python_bench.py sink under callgrind did not get every message: " + json);
    }
    sink.finish(std::chrono::seconds(120));
    return callgrind_instructions(file);
}

}  // namespace

void run_python_instructions(BenchSetup& setup, Figures& figures)
{
    if (!python_module_built() || !callgrind_available())
    {
        std::printf("\n== Python instructions per message: the moxel module or valgrind is missing; left out\n");
        return;
    }
    struct Size
    {
        const char* label;
        const char* key;
        std::size_t bytes;
        uint64_t short_flow, long_flow;
    };
    const Size sizes[] = {{"4 B", "4B", 4, setup.count(1000, 200), setup.count(6000, 400)},
                          {"64 KiB", "64KiB", 65536, setup.count(200, 100), setup.count(1200, 200)}};
    std::printf("\n== instructions per message into one subscription, the subscriber's process under callgrind "
                "(the difference of a short and a long flow over their messages): the C++ follower's create_sub "
                "callback that counts, and python_bench.py sink's, its payload lent as a view or copied as bytes\n");
    for (const Size& size : sizes)
    {
        const auto cpp = per_message(cpp_instructions(setup, size.bytes, size.short_flow),
                                     cpp_instructions(setup, size.bytes, size.long_flow), size.short_flow,
                                     size.long_flow);
        figures.set(std::string("python_instructions.cpp.") + size.key, cpp);
        std::printf("instructions per message %-6s: C++ %9.0f", size.label, cpp.value_or(NAN));
        for (const PythonPayload& payload : python_payloads)
        {
            const auto python =
                per_message(python_instructions(setup, payload, size.bytes, size.short_flow),
                            python_instructions(setup, payload, size.bytes, size.long_flow), size.short_flow,
                            size.long_flow);
            const std::string kind = payload.key;
            figures.set("python_instructions." + kind + "." + size.key, python);
            const auto python_cpp = ratio(python, cpp);
            figures.set("python_instructions_ratio." + kind + "_cpp." + size.key, python_cpp);
            std::printf(", %s %9.0f (%.3f of C++'s)", payload.label, python.value_or(NAN),
                        python_cpp.value_or(NAN));
        }
        std::printf("\n");
    }
}

}  // namespace moxel_bench
