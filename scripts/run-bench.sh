#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the full benchmark: a table on
# stdout, the figures as JSON in build/bench.json and the round-trip plot in
# build/bench-rtt.png. Extra arguments go to moxel-bench (e.g. --quick).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${MOXEL_BUILD_DIR:-$root/build}"
bash "$root/scripts/install-deps.sh" bench
bash "$root/scripts/build.sh" -DMOXEL_BUILD_TOOLS=ON -DMOXEL_BUILD_BENCH=ON
"$build_dir/bin/moxel-bench" --json "$build_dir/bench.json" --plot "$build_dir/bench-rtt.png" "$@"
