#!/usr/bin/env bash
# Runs one test on a host of its own: new network and mount namespaces,
# where the only network is a loopback that is up and /dev/shm is a fresh
# tmpfs. Its participants then meet only the ones it starts itself, whatever
# other DDS programs (other tests, other builds, a flood on every domain) run on
# the machine, and the segments it leaves behind go with its /dev/shm.
#
# Where namespaces cannot be made (not root, or no unshare), the test runs as it
# is and relies on its own domain choice (test_domain()), as it says on stderr.
set -uo pipefail
if [ "$(id -u)" -ne 0 ] || ! unshare --net --mount --fork true 2>/dev/null; then
    echo "own_host.sh: no private namespaces here: the test runs on the host's network and /dev/shm" >&2
    exec "$@"
fi
exec unshare --net --mount --propagation private --fork --kill-child bash -c '
    ip link set lo up || exit 1
    mount -t tmpfs -o size="${MOXEL_TEST_SHM_SIZE:-1g}",mode=1777 moxel-test-shm /dev/shm || exit 1
    "$@"; exit $?' own_host.sh "$@"
