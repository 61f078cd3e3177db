#!/usr/bin/env bash
# Installs what the service needs, builds the library and vesk_service only
# (no tool, test or benchmark), and runs vesk_service on domain 0.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${MOXEL_BUILD_DIR:-$root/build}"
bash "$root/scripts/install-deps.sh" service
bash "$root/scripts/build.sh" -DMOXEL_BUILD_TOOLS=OFF -DMOXEL_BUILD_TESTS=OFF -DMOXEL_BUILD_BENCH=OFF
echo "run-service.sh: built $build_dir/bin/vesk_service and $build_dir/bus/libmoxel.so; starting vesk_service" >&2
exec "$build_dir/bin/vesk_service"
