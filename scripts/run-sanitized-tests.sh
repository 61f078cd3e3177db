#!/usr/bin/env bash
# Builds and runs the whole suite with AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan/), the report-concurrency tests with
# ThreadSanitizer (build-tsan/), and the wire-bytes fuzzer for a bounded time
# (build-fuzz/, clang). Assumes the dependencies are installed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"

MOXEL_BUILD_DIR="$root/build-asan" bash "$root/scripts/build.sh" -DMOXEL_SANITIZE=ON -DMOXEL_BUILD_BENCH=OFF
# Without the scale and link tests (labels scale, network), which the plain
# run has covered: a hundred members on namespace hosts, slowed down by the
# sanitizers, starve the timing of every other test running beside them.
(cd "$root/build-asan" && ctest --output-on-failure -j "$jobs" -LE '^(scale|network)$')

# Only the service module's unit tests: ThreadSanitizer needs every library
# instrumented, and Fast DDS from Debian is not.
cmake -S "$root" -B "$root/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOXEL_SANITIZE_THREAD=ON \
    -DMOXEL_BUILD_BENCH=OFF
cmake --build "$root/build-tsan" -j "$jobs" --target service_module_test
(cd "$root/build-tsan" && ctest --output-on-failure -j "$jobs" -R '^(ServiceModule|Report)')

# The fuzzer starts from the committed seeds; what it finds goes to a
# temporary folder, and a crashing input is kept there and named.
CC=clang CXX=clang++ cmake -S "$root" -B "$root/build-fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMOXEL_BUILD_FUZZERS=ON -DMOXEL_BUILD_TESTS=OFF -DMOXEL_BUILD_BENCH=OFF -DMOXEL_BUILD_TOOLS=OFF
cmake --build "$root/build-fuzz" -j "$jobs" --target bus_message_fuzzer
fuzz_dir="$(mktemp -d /tmp/moxel-fuzz-XXXXXX)"
"$root/build-fuzz/bin/bus_message_fuzzer" -max_total_time="${MOXEL_FUZZ_SECONDS:-60}" -print_final_stats=1 \
    -artifact_prefix="$fuzz_dir/" "$fuzz_dir" "$root/tests/fuzz/corpus" || {
    echo "FAILED: the fuzzer found a crashing input, kept in $fuzz_dir" >&2
    exit 1
}
rm -rf "$fuzz_dir"
