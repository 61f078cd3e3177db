#!/usr/bin/env bash
# Builds and runs the whole suite with AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan/), the report-concurrency tests with
# ThreadSanitizer (build-tsan/), and the wire-bytes and MCAP-reader fuzzers
# for a bounded time each (build-fuzz/, clang). Assumes the dependencies are
# installed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"

MOXEL_BUILD_DIR="$root/build-asan" bash "$root/scripts/build.sh" -DMOXEL_SANITIZE=ON -DMOXEL_BUILD_BENCH=OFF -DMOXEL_BUILD_PYTHON=OFF
# Without the scale and link tests (labels scale, network), which the plain
# run has covered: a hundred members on namespace hosts, slowed down by the
# sanitizers, starve the timing of every other test running beside them.
(cd "$root/build-asan" && ctest --output-on-failure -j "$jobs" -LE '^(scale|network)$')

# Only the tests whose threads run none of Fast DDS's code: ThreadSanitizer
# needs every library that synchronizes them instrumented, and Fast DDS from
# Debian is not. The service module's (against the recording stand-in of
# Moxel; its loop among them), the subscription's delivery loop, the
# recorder's queue, the recorder and the player (against the stand-in of the
# bus), the MCAP writer's packing threads, the bridge's server (with
# WebSocket clients) and its bus side (the publisher of the clients'
# messages, BusBridge against the stand-in).
cmake -S "$root" -B "$root/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOXEL_SANITIZE_THREAD=ON -DMOXEL_BUILD_PYTHON=OFF \
    -DMOXEL_BUILD_BENCH=OFF
cmake --build "$root/build-tsan" -j "$jobs" --target service_module_test delivery_loop_test record_queue_test \
    record_bus_test mcap_file_test bridge_server_test bus_bridge_test
(cd "$root/build-tsan" &&
    ctest --output-on-failure -j "$jobs" -R '^(ServiceModule|ServiceLoop|Report|DeliveryLoop|RecordQueue|(Compressions/)?McapPacking|(Splits/)?RecordWriter|Recorder\.|(Picks/)?Player|BridgeServer\.|(Bounds/)?PublishQueue|BusBridge)')

CC=clang CXX=clang++ cmake -S "$root" -B "$root/build-fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMOXEL_BUILD_FUZZERS=ON -DMOXEL_BUILD_PYTHON=OFF -DMOXEL_BUILD_TESTS=OFF -DMOXEL_BUILD_BENCH=OFF -DMOXEL_BUILD_TOOLS=OFF
cmake --build "$root/build-fuzz" -j "$jobs" --target bus_message_fuzzer mcap_reader_fuzzer

# A fuzzer starts from the committed seeds; what it finds goes to a temporary
# folder, and a crashing input is kept there and named.
run_fuzzer() {
    local fuzzer="$1" seeds="$2" fuzz_dir
    shift 2
    fuzz_dir="$(mktemp -d /tmp/moxel-fuzz-XXXXXX)"
    "$root/build-fuzz/bin/$fuzzer" -max_total_time="${MOXEL_FUZZ_SECONDS:-60}" -print_final_stats=1 \
        -artifact_prefix="$fuzz_dir/" "$@" "$fuzz_dir" "$seeds" || {
        echo "FAILED: $fuzzer found a crashing input, kept in $fuzz_dir" >&2
        exit 1
    }
    rm -rf "$fuzz_dir"
}
run_fuzzer bus_message_fuzzer "$root/tests/fuzz/corpus"
# No read may take more memory than the bytes it was given can stand for.
run_fuzzer mcap_reader_fuzzer "$root/tests/fuzz/mcap_corpus" -malloc_limit_mb=512
