#!/usr/bin/env bash
# vesk-service.service as the package installs it, checked by systemd's own
# tools without the host's systemd: the service component installed for /usr
# into a private root beside a copy of the host's units (verify needs the
# targets the unit names), then `systemd-analyze verify` must say nothing,
# and the offline security exposure must stay at 1.5 or below.
# Usage: unit_test.sh BUILD_DIR
set -euo pipefail
build_dir="$1"
root="$(mktemp -d /tmp/moxel-unit.XXXXXX)"
trap 'rm -rf "$root"' EXIT

fail() {
    echo "unit_test: $*" >&2
    exit 1
}

DESTDIR="$root" cmake --install "$build_dir" --component service --prefix /usr >/dev/null
unit="$root/usr/lib/systemd/system/vesk-service.service"
[ -f "$unit" ] || fail "the service component installed no vesk-service.service into /usr/lib/systemd/system"
[ -x "$root/usr/bin/vesk_service" ] || fail "the service component installed no /usr/bin/vesk_service"
cp -a --no-clobber /usr/lib/systemd/system/. "$root/usr/lib/systemd/system/"

# Unknown keys are only warned about (exit status 0): any output is a fault.
if ! report="$(systemd-analyze verify --root="$root" --man=no vesk-service.service 2>&1)" || [ -n "$report" ]; then
    fail "systemd-analyze verify found faults in vesk-service.service: $report"
fi

# The threshold is ten times the exposure level (1.5, docs/packaging.md).
if ! report="$(systemd-analyze security --offline=true --root="$root" --threshold=15 vesk-service.service 2>&1)"; then
    fail "the exposure of vesk-service.service rose above 1.5: $(echo "$report" | grep -i 'overall exposure')"
fi
echo "unit_test: $(echo "$report" | grep -i 'overall exposure')"
