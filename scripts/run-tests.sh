#!/usr/bin/env bash
# Installs the dependencies, builds, and runs every test through ctest. Extra
# arguments go to cmake's configure step.
#
# With MOXEL_CHECK_NO_PACKET_OUT=1 it also proves that the tests sent no
# packet out of any non-loopback interface.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${MOXEL_BUILD_DIR:-$root/build}"
bash "$root/scripts/install-deps.sh" tests bench package
bash "$root/scripts/build.sh" -DMOXEL_BUILD_TOOLS=ON -DMOXEL_BUILD_TESTS=ON -DMOXEL_BUILD_BENCH=ON -DMOXEL_BUILD_PYTHON=ON "$@"

run_ctest=(bash -c 'cd "$1" && ctest --output-on-failure -j "$(nproc)"' ctest "$build_dir")
if [ "${MOXEL_CHECK_NO_PACKET_OUT:-0}" = 1 ]; then
    bash "$root/scripts/check-no-packet-out.sh" "${run_ctest[@]}"
else
    "${run_ctest[@]}"
fi
