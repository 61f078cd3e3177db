#!/usr/bin/env bash
# Configures and builds the project in build/ (or $MOXEL_BUILD_DIR); extra
# arguments go to cmake's configure step, whose messages (warnings about
# tests left out among them) are shown.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${MOXEL_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$build_dir" -j "$(nproc)"
