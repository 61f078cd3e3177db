#!/usr/bin/env bash
# Installs what the service and the moxel tool need, builds the library, the
# service and the tool (no test or benchmark), and runs vesk_service on domain 0.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${MOXEL_BUILD_DIR:-$root/build}"
bash "$root/scripts/install-deps.sh" tools
bash "$root/scripts/build.sh" -DMOXEL_BUILD_TOOLS=ON -DMOXEL_BUILD_TESTS=OFF -DMOXEL_BUILD_BENCH=OFF -DMOXEL_BUILD_PYTHON=OFF
echo "run-service.sh: built $build_dir/bin/vesk_service, $build_dir/bin/moxel and $build_dir/bus/libmoxel.so;" \
    "starting vesk_service" >&2
exec "$build_dir/bin/vesk_service"
