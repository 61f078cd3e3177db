#!/usr/bin/env bash
# The built Debian packages on a clean Debian 12: installed with apt into a
# copy (an overlay) of the minimal tree that scripts/install-deps.sh package
# bootstrapped, from their declared dependencies alone and offline; the
# packaged vesk_service and moxel run in that tree, in a network namespace
# of their own, and the service stops cleanly on SIGTERM; the unit is
# enabled; then the packages are purged and nothing of theirs may stay.
# Usage: clean_debian_test.sh PACKAGE_DIR
set -euo pipefail
package_dir="$1"
tree="${MOXEL_DEBOOTSTRAP_DIR:-/var/cache/moxel-debootstrap/bookworm}"
packages=(libmoxel0 libmoxel-dev moxel-tools python3-moxel vesk-service)

fail() {
    echo "clean_debian_test: $*" >&2
    exit 1
}

if [ ! -f "$tree/.moxel-bootstrapped" ]; then
    echo "clean_debian_test: there is no clean Debian 12 tree in $tree (made by scripts/install-deps.sh package): skipped" >&2
    exit 77
fi
[ "$(id -u)" -eq 0 ] || fail "needs root, for the namespaces, the overlay and chroot"
for package in "${packages[@]}"; do
    compgen -G "$package_dir/${package}_*.deb" >/dev/null || fail "no $package package in $package_dir"
done

scratch="$(mktemp -d /tmp/moxel-clean-debian.XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/upper" "$scratch/work" "$scratch/root"

# Everything below happens in private mount, network and PID namespaces: the
# overlay, /proc and /dev/shm vanish with them, the cached tree stays as it
# was, and the only interface is a loopback of our own.
unshare --mount --net --pid --fork --kill-child --mount-proc bash -s "$tree" "$scratch" "$package_dir" "${packages[@]}" <<'INNER'
set -euo pipefail
tree="$1" scratch="$2" package_dir="$3"
shift 3
packages=("$@")
root="$scratch/root"
fail() {
    echo "clean_debian_test: $*" >&2
    exit 1
}
tree_env=(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8)
in_tree() {
    chroot "$root" "${tree_env[@]}" "$@"
}
# Polls a condition until it holds or the deadline passes: bounded, no guess.
within() {
    local seconds="$1"
    shift
    local deadline=$((SECONDS + seconds))
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.2
    done
}

mount --make-rprivate /
mount -t overlay overlay -o "lowerdir=$tree,upperdir=$scratch/upper,workdir=$scratch/work" "$root"
mount -t proc proc "$root/proc"
mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
ip link set lo up
if ip -o link show | grep -qv ': lo:'; then
    fail "the test's network namespace has an interface besides lo"
fi

# Links in /etc that lead nowhere, as the tree sees them; the clean tree's own
# are the baseline.
dangling_links() { in_tree find /etc -xdev -xtype l | sort; }
dangling_links > "$scratch/dangling-before"

mkdir -p "$root/tmp/debs"
cp "$package_dir"/*.deb "$root/tmp/debs/"
# A file of the user's own, with the package's name in it, which must outlive the purge.
echo "notes on the moxel bus" > "$root/root/moxel-notes.txt"

debs=()
for package in "${packages[@]}"; do
    debs+=("$(cd "$root" && echo tmp/debs/"${package}"_*.deb)")
done
# No --no-download: apt then takes local .deb files for ones to fetch, and
# stops. Offline all the same, as the namespace has nothing but loopback.
if ! in_tree env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
        "${debs[@]/#//}" > "$scratch/apt-install.log" 2>&1; then
    cat "$scratch/apt-install.log" >&2
    fail "apt could not install the packages from their declared dependencies and the tree's cache (is the package_runtime list of scripts/install-deps.sh complete?)"
fi
for package in "${packages[@]}"; do
    in_tree dpkg-query -W -f='${Status}' "$package" | grep -q "install ok installed" || fail "$package is not installed"
done

# The service, as packaged, with the settings file the unit would read.
# Not through in_tree: a function in the background is a shell of its own,
# and the signals below would end that shell instead of the service.
chroot "$root" "${tree_env[@]}" sh -c 'set -a; . /etc/default/vesk-service; exec /usr/bin/vesk_service' \
    > "$scratch/service.log" 2>&1 &
service_pid=$!
trap 'kill "$service_pid" 2>/dev/null || true' EXIT

# Its periodic command reaches the packaged tool, both inside the tree.
if ! in_tree timeout 30 moxel echo Command --filter "dest = 'Pold_Service'" --count 1 > "$scratch/echo.log" 2>&1; then
    cat "$scratch/echo.log" "$scratch/service.log" >&2
    fail "moxel echo inside the tree saw no command of vesk_service within 30 s"
fi
grep -q "Vesk_Service" "$scratch/echo.log" || fail "the command seen was not vesk_service's: $(cat "$scratch/echo.log")"

# A command to the service is reported by it.
if ! in_tree moxel send Command --dest Vesk_Service --source Pold_Service --data 0102 > "$scratch/send.log" 2>&1; then
    cat "$scratch/send.log" "$scratch/service.log" >&2
    fail "moxel send to Vesk_Service failed inside the tree"
fi
reported() { grep -q "Command received from Pold_Service to Vesk_Service" "$scratch/service.log"; }
within 10 reported || fail "vesk_service did not report the command sent to it: $(cat "$scratch/service.log")"

# The Python module imports with the packaged library.
in_tree python3 -c 'import moxel; moxel.Moxel' || fail "import moxel failed inside the tree"
[ -f "$root/usr/share/doc/vesk-service/copyright" ] || fail "vesk-service has no copyright file"

# SIGTERM, as systemd stops it: it leaves the bus, exit status 0, and the
# tree's /dev/shm holds nothing of any member (the tools have ended too).
kill -TERM "$service_pid"
status=0
wait "$service_pid" || status=$?
trap - EXIT
[ "$status" -eq 0 ] || fail "vesk_service ended with status $status on SIGTERM: $(tail -n 5 "$scratch/service.log")"
left_in_shm="$(ls -A "$root/dev/shm")"
[ -z "$left_in_shm" ] || fail "vesk_service's stop left in /dev/shm: $left_in_shm"

# Enabled as an administrator does (systemctl, offline on the tree): the
# purge must take the link along.
wants_link="$root/etc/systemd/system/multi-user.target.wants/vesk-service.service"
systemctl --root="$root" --quiet enable vesk-service.service || fail "systemctl could not enable vesk-service.service in the tree"
[ -L "$wants_link" ] || fail "systemctl enable made no link $wants_link"

if ! in_tree env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "${packages[@]}" \
        > "$scratch/apt-purge.log" 2>&1; then
    cat "$scratch/apt-purge.log" >&2
    fail "apt could not purge the packages"
fi
for package in "${packages[@]}"; do
    if in_tree dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q .; then
        fail "$package is still known to dpkg after the purge: $(in_tree dpkg-query -W -f='${Status}' "$package")"
    fi
done
# Names of ours, against those the clean tree had already (the marks of
# scripts/install-deps.sh).
ours() { (cd "$1" && find . -xdev \( -iname '*moxel*' -o -iname '*vesk*' \) ! -path './tmp/debs*' | sort); }
left="$(comm -13 <(ours "$tree") <(ours "$root") | grep -vx ./root/moxel-notes.txt || true)"
[ -z "$left" ] || fail "the purge left behind: $left"
dangling="$(comm -13 "$scratch/dangling-before" <(dangling_links))"
[ -z "$dangling" ] || fail "the purge left dangling links: $dangling"
[ -f "$root/root/moxel-notes.txt" ] || fail "the purge removed the user's own file"
echo "clean_debian_test: installed, ran and purged ${packages[*]} on a clean Debian 12"
INNER
