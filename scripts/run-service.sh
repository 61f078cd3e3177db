#!/usr/bin/env bash
# Installs what the service, the moxel tool and the Python module need,
# builds the library, the service, the tool and the module (no test or
# benchmark), and runs vesk_service on domain 0.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${MOXEL_BUILD_DIR:-$root/build}"
bash "$root/scripts/install-deps.sh" tools python
bash "$root/scripts/build.sh" -DMOXEL_BUILD_TOOLS=ON -DMOXEL_BUILD_TESTS=OFF -DMOXEL_BUILD_BENCH=OFF -DMOXEL_BUILD_PYTHON=ON
echo "run-service.sh: built $build_dir/bin/vesk_service, $build_dir/bin/moxel, $build_dir/bus/libmoxel.so and" \
    "the Python module in $build_dir/python (PYTHONPATH=$build_dir/python /usr/bin/python3);" \
    "starting vesk_service" >&2
exec "$build_dir/bin/vesk_service"
