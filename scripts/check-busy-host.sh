#!/usr/bin/env bash
# Runs the whole suite (of an existing build, $MOXEL_BUILD_DIR or build/) while
# another DDS program floods the machine: a bus client on every domain from 0
# to 232, on the machine's own loopback and shared memory, publishing commands
# to Vesk_Service and telemetry. Every test runs on a host of its own
# (tests/support/own_host.sh), so the flood must change nothing: the exit
# status is ctest's. Extra arguments go to ctest.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${MOXEL_BUILD_DIR:-$root/build}"
flood="$build_dir/bin/bus_flood"
[ -x "$flood" ] || { echo "check-busy-host.sh: $flood is missing: build the tests first" >&2; exit 2; }

# Fast DDS numbers a process's participants one after the other and derives
# their ports from that number: eight domains a process keep every port of
# domain 232 below 65536.
logs="$(mktemp -d /tmp/moxel-flood-XXXXXX)"
pids=()
stop_flood() {
    [ ${#pids[@]} -gt 0 ] && kill "${pids[@]}" 2>/dev/null
    wait 2>/dev/null || true
    cat "$logs"/*.log 2>/dev/null | grep -v "clients on domains" || true
    rm -rf "$logs"
}
trap stop_flood EXIT
for first in $(seq 0 8 232); do
    last=$((first + 7 > 232 ? 232 : first + 7))
    "$flood" --first "$first" --last "$last" --period-ms 50 --seconds 3600 >"$logs/$first.log" 2>&1 &
    pids+=($!)
done
# The flood is on once every client exists: each process's first line says so.
while [ "$(grep -l "clients on domains" "$logs"/*.log 2>/dev/null | wc -l)" -lt ${#pids[@]} ]; do
    for pid in "${pids[@]}"; do
        if ! kill -0 "$pid" 2>/dev/null; then
            echo "check-busy-host.sh: a bus_flood process ended before the suite began:" >&2
            cat "$logs"/*.log >&2
            exit 1
        fi
    done
    sleep 0.2
done
echo "check-busy-host.sh: ${#pids[@]} processes flood domains 0 to 232; the suite begins"
cd "$build_dir"
ctest --output-on-failure -j "$(nproc)" "$@"
