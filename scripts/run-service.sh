#!/usr/bin/env bash
# Installs the dependencies, builds, and runs vesk_service on domain 0.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
exec "${MOXEL_BUILD_DIR:-$root/build}/bin/vesk_service"
