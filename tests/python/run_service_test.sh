#!/usr/bin/env bash
# The README's Python how-to as a new user runs it: after scripts/run-service.sh
# alone (in a build folder of its own), against the service that it started.
# Usage: run_service_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
root="$1"
work="$2"
mkdir -p "$work"
log="$work/run-service.log"

fail() {
    echo "run_service_test: $*" >&2
    exit 1
}

MOXEL_BUILD_DIR="$work/build" bash "$root/scripts/run-service.sh" >"$log" 2>&1 </dev/null &
service=$!
trap 'kill "$service" 2>/dev/null || true; wait "$service" 2>/dev/null || true' EXIT

# The build, then the service's start, as the script's output tells them.
for _ in $(seq 1200); do
    if grep -q 'subscription to "Telemetry" created' "$log"; then
        break
    fi
    kill -0 "$service" 2>/dev/null || fail "run-service.sh stopped: $(tail -n 20 "$log")"
    sleep 1
done
grep -q 'subscription to "Telemetry" created' "$log" || fail "the service did not start within 20 minutes"

# The how-to's script, from the README, with the build folder run-service.sh used.
how_to="$(awk '/^    PYTHONPATH=build\/python \/usr\/bin\/python3 - <<.EOF.$/ { inside = 1; next }
               inside && /^    EOF$/ { exit }
               inside { sub(/^    /, ""); print }' "$root/README.md")"
[ -n "$how_to" ] || fail "README.md has no Python how-to (PYTHONPATH=build/python /usr/bin/python3 - <<'EOF')"
output="$(cd "$work" && PYTHONPATH="$work/build/python" /usr/bin/python3 - <<<"$how_to" 2>&1)" ||
    fail "the Python how-to failed after run-service.sh: $output"
case "$output" in
    "Message(topic='Command', source='Vesk_Service', dest='Pold_Service'"*) ;;
    *) fail "the Python how-to printed no command of the service: $output" ;;
esac
echo "run_service_test: $output"
