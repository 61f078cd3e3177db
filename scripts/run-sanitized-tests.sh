#!/usr/bin/env bash
# Builds and runs the whole suite with AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan/), and the report-concurrency tests
# with ThreadSanitizer (build-tsan/). Assumes the dependencies are installed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"

MOXEL_BUILD_DIR="$root/build-asan" bash "$root/scripts/build.sh" -DMOXEL_SANITIZE=ON -DMOXEL_BUILD_BENCH=OFF
(cd "$root/build-asan" && ctest --output-on-failure -j "$jobs")

# Only the service module's unit tests: ThreadSanitizer needs every library
# instrumented, and Fast DDS from Debian is not.
cmake -S "$root" -B "$root/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOXEL_SANITIZE_THREAD=ON \
    -DMOXEL_BUILD_BENCH=OFF >/dev/null
cmake --build "$root/build-tsan" -j "$jobs" --target service_module_test
(cd "$root/build-tsan" && ctest --output-on-failure -j "$jobs" -R '^(ServiceModule|Report)')
