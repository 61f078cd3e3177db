#!/usr/bin/env bash
# Runs a command in private network and mount namespaces whose loopback drops
# a share of the UDP datagrams at random, with a /dev/shm too small for a
# shared-memory segment so that every message goes over UDP:
#   bench/lossy-loopback.sh PERCENT COMMAND [ARG]...
# e.g. bench/lossy-loopback.sh 5 build/bin/moxel-bench --only repair
# Needs root (or user namespaces) and nftables; the host's network and
# /dev/shm are not touched.
set -euo pipefail
if [ $# -lt 2 ] || ! [[ "$1" =~ ^[0-9]+$ ]] || [ "$1" -gt 100 ]; then
    echo "usage: $0 PERCENT COMMAND [ARG]... (PERCENT: a whole number from 0 to 100)" >&2
    exit 2
fi
percent="$1"
shift
exec unshare --net --mount --propagation private -- bash -c '
set -euo pipefail
percent="$1"; shift
mount -t tmpfs -o size=1m lossy-shm /dev/shm
ip link set lo up
if [ "$percent" -gt 0 ]; then
    nft -f - <<NFT
table inet lossy {
    chain out {
        type filter hook output priority 0; policy accept;
        meta l4proto udp numgen random mod 100 < $percent drop
    }
}
NFT
fi
exec "$@"
' lossy "$percent" "$@"
