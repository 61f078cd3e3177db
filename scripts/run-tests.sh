#!/usr/bin/env bash
# Installs the dependencies, builds, and runs every test through ctest.
#
# With MOXEL_CHECK_NO_LEAK=1 it also proves that the tests sent nothing out of
# any non-loopback interface: their transmit packet counters must not grow.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${MOXEL_BUILD_DIR:-$root/build}"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" -DMOXEL_BUILD_BENCH=ON

# "iface packets" for every interface but lo, from /proc/net/dev.
transmit_counters() {
    awk -F'[: ]+' 'NR > 2 { sub(/^ +/, ""); split($0, f, /[: ]+/); if (f[1] != "lo") print f[1], f[11] }' /proc/net/dev
}

before="$(transmit_counters)"
status=0
(cd "$build_dir" && ctest --output-on-failure -j "$(nproc)") || status=$?
after="$(transmit_counters)"

if [ "${MOXEL_CHECK_NO_LEAK:-0}" = 1 ]; then
    leaked="$(join <(echo "$before" | sort) <(echo "$after" | sort) | awk '$3 > $2 { print $1 ": " $3 - $2 " packet(s)" }')"
    if [ -n "$leaked" ]; then
        echo "FAILED: the tests sent packets out of a non-loopback interface:" >&2
        echo "$leaked" >&2
        status=1
    else
        echo "No packet left through a non-loopback interface during the tests."
    fi
fi
exit "$status"
