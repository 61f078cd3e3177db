#!/usr/bin/env bash
# Installs, from Debian's archive, the packages of the builds named as
# arguments (default: ci, everything):
#   service  the library and vesk_service
#   tools    the moxel tool, its man pages (and the library)
#   python   the Python module, for Debian's own python3 (and the library)
#   tests    every test (and the tools); bench  the benchmark (and the tools)
#   package  the Debian packages (scripts/package.sh) and their test on a
#            clean Debian 12: a minimal tree made once per machine in
#            /var/cache/moxel-debootstrap/bookworm (or $MOXEL_DEBOOTSTRAP_DIR),
#            with the packages' dependencies downloaded into its apt cache
#   ci       all of the above, and the sanitizer and fuzzer builds
# The tests and ci builds also get the npm packages of the MCAP checker
# (tests/record/node), of the bridge's client (tests/bridge/node) and of the
# bridge page's browser test (tests/bridge/browser), each from its package-lock.json.
# Idempotent; run as root or with sudo available.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

service=(
    build-essential cmake pkg-config
    libfastrtps-dev libfastcdr-dev fastddsgen default-jre-headless
    libssl-dev libtinyxml2-dev
    # the service's notifications to systemd (readiness, watchdog, stop)
    libsystemd-dev
)
tools=(libcli11-dev help2man libzstd-dev liblz4-dev libisal-dev libwebsocketpp-dev libasio-dev)
python=(pybind11-dev python3-dev)
tests=(
    googletest libgtest-dev libgmock-dev
    # namespace hosts, links and their faults; the discovery server; clocks
    iproute2 nftables vde2 util-linux fastdds-tools libfaketime
    # the other implementation on the same bus
    cyclonedds-dev cyclonedds-tools
    # what the tests check with the readers people use: keys, work trees, man pages
    openssl git man-db groff-base
    # the MCAP files' official reader runs on Node.js (its npm packages: tests/record/node)
    nodejs
    # what the tests parse that checker's reports with
    nlohmann-json3-dev
    # the Python module's tests (the module itself: python), its asyncio ones too
    python3-pytest
    python3-pytest-asyncio
    # the bridge's page is driven in a headless browser (playwright-core: tests/bridge/browser)
    chromium
    # the bridge's metrics, checked by promtool and scraped by a real Prometheus server (the test runs
    # its own, on loopback in its own namespaces)
    prometheus
)
bench=(gnuplot-nox valgrind cyclonedds-tools)
sanitizers=(clang libclang-rt-14-dev)
package=(debootstrap lintian dpkg-dev file systemd iproute2 util-linux)
# What the built packages depend on, downloaded into the clean tree's apt
# cache so that their test installs them offline (tests/package).
package_runtime=(
    libfastrtps2.9 libfastcdr1 libssl3 libtinyxml2-9 libzstd1 liblz4-1 libisal2 libstdc++6 libgcc-s1 libsystemd0 python3
)

packages=()
node_checker=false
clean_tree=false
for build in "${@:-ci}"; do
    case "$build" in
        service) packages+=("${service[@]}") ;;
        tools) packages+=("${service[@]}" "${tools[@]}") ;;
        python) packages+=("${service[@]}" "${python[@]}") ;;
        tests)
            packages+=("${service[@]}" "${tools[@]}" "${python[@]}" "${tests[@]}")
            node_checker=true
            ;;
        bench) packages+=("${service[@]}" "${tools[@]}" "${bench[@]}") ;;
        package)
            packages+=("${service[@]}" "${tools[@]}" "${python[@]}" "${package[@]}")
            clean_tree=true
            ;;
        ci)
            packages+=("${service[@]}" "${tools[@]}" "${python[@]}" "${tests[@]}" "${bench[@]}" "${sanitizers[@]}"
                "${package[@]}")
            node_checker=true
            clean_tree=true
            ;;
        *)
            echo "install-deps.sh: unknown build '$build' (service, tools, python, tests, bench, package or ci)" >&2
            exit 2
            ;;
    esac
done

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done

as_root=()
if [ "$(id -u)" -ne 0 ]; then
    as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
apt_updated=false
apt_install() {
    if ! $apt_updated; then
        "${as_root[@]}" apt-get update -q
        apt_updated=true
    fi
    "${as_root[@]}" apt-get install -y -q --no-install-recommends "$@"
}

if [ ${#missing[@]} -gt 0 ]; then
    # One name once, in the order first asked for.
    mapfile -t missing < <(printf '%s\n' "${missing[@]}" | awk '!seen[$0]++')
    apt_install "${missing[@]}"
fi

# True when node_modules holds exactly the packages of package-lock.json, at
# the same versions and integrity hashes (npm records what it installed in
# node_modules/.package-lock.json).
node_modules_in_step() {
    node -e '
        const fs = require("fs");
        const packages = (file) => JSON.parse(fs.readFileSync(file, "utf8")).packages || {};
        const wanted = packages(process.argv[1]);
        const installed = packages(process.argv[2]);
        delete wanted[""];
        const names = Object.keys(wanted);
        const same = names.length === Object.keys(installed).length && names.every((name) =>
            installed[name] !== undefined &&
            installed[name].version === wanted[name].version &&
            installed[name].integrity === wanted[name].integrity);
        process.exit(same ? 0 : 1);
    ' "$1/package-lock.json" "$1/node_modules/.package-lock.json" 2>/dev/null
}

if $node_checker; then
    # Debian's nodejs comes without npm, nodesource's bundles it (and conflicts
    # with Debian's npm package): install the package only when npm is missing.
    if ! command -v npm >/dev/null 2>&1; then
        apt_install npm
    fi
    checker="$root/tests/record/node"
    if ! node_modules_in_step "$checker"; then
        (cd "$checker" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    fi
    bridge_client="$root/tests/bridge/node"
    if ! node_modules_in_step "$bridge_client"; then
        (cd "$bridge_client" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    fi
    page_driver="$root/tests/bridge/browser"
    if ! node_modules_in_step "$page_driver"; then
        (cd "$page_driver" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    fi
fi

# The Debian mirror this machine's apt uses for bookworm: its deb822
# sources first, then a one-line sources.list.
debian_mirror() {
    local file
    for file in /etc/apt/sources.list.d/*.sources; do
        [ -f "$file" ] || continue
        awk 'BEGIN { RS = ""; FS = "\n" }
             /(^|\n)Types:[^\n]*deb( |$|\n)/ && /(^|\n)Suites:[^\n]* bookworm( |$|\n)/ {
                 for (i = 1; i <= NF; i++) if ($i ~ /^URIs:/) { split($i, uri, " "); print uri[2]; exit }
             }' "$file"
    done
    if [ -f /etc/apt/sources.list ]; then
        awk '$1 == "deb" && $3 == "bookworm" { print $2; exit }' /etc/apt/sources.list
    fi
}

if $clean_tree; then
    tree="${MOXEL_DEBOOTSTRAP_DIR:-/var/cache/moxel-debootstrap/bookworm}"
    mirror="$(debian_mirror | head -n 1)"
    if [ -z "$mirror" ]; then
        echo "install-deps.sh: no bookworm mirror in /etc/apt/sources.list or /etc/apt/sources.list.d: the clean tree cannot be made" >&2
        exit 1
    fi
    if [ ! -f "$tree/.moxel-bootstrapped" ]; then
        "${as_root[@]}" rm -rf "$tree"
        "${as_root[@]}" mkdir -p "$tree"
        "${as_root[@]}" debootstrap --variant=minbase bookworm "$tree" "$mirror"
        # Downloaded packages stay in the tree's cache: its test installs offline.
        echo 'APT::Keep-Downloaded-Packages "true";' | "${as_root[@]}" tee "$tree/etc/apt/apt.conf.d/90moxel-keep" >/dev/null
        "${as_root[@]}" touch "$tree/.moxel-bootstrapped"
    fi
    "${as_root[@]}" cp /etc/resolv.conf "$tree/etc/resolv.conf"
    "${as_root[@]}" chroot "$tree" apt-get update -q
    "${as_root[@]}" chroot "$tree" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -q --download-only --no-install-recommends "${package_runtime[@]}"
fi
