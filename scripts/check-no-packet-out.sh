#!/usr/bin/env bash
# Runs a command and proves that it sent nothing out of any non-loopback
# interface: their transmit packet counters must not grow. Exit status: the
# command's, or 1 when a packet left.
set -uo pipefail

# "iface packets" for every interface but lo, from /proc/net/dev.
transmit_counters() {
    awk -F'[: ]+' 'NR > 2 { sub(/^ +/, ""); split($0, f, /[: ]+/); if (f[1] != "lo") print f[1], f[11] }' /proc/net/dev
}

before="$(transmit_counters)"
"$@"
status=$?
after="$(transmit_counters)"

leaked="$(join <(echo "$before" | sort) <(echo "$after" | sort) | awk '$3 > $2 { print $1 ": " $3 - $2 " packet(s)" }')"
if [ -n "$leaked" ]; then
    echo "FAILED: packets left through a non-loopback interface during: $*" >&2
    echo "$leaked" >&2
    exit 1
fi
echo "No packet left through a non-loopback interface during: $*"
exit "$status"
