#!/usr/bin/env bash
# Installs, from Debian's archive, the packages of the builds named as
# arguments (default: ci, everything):
#   service  the library and vesk_service
#   tools    the moxel tool, its man pages (and the library)
#   tests    every test (and the tools); bench  the benchmark (and the tools)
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
)
tools=(libcli11-dev help2man libzstd-dev liblz4-dev libwebsocketpp-dev libasio-dev)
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
    # the Python module, for Debian's own python3, and its tests
    pybind11-dev python3-dev python3-pytest
    # the bridge's page is driven in a headless browser (playwright-core: tests/bridge/browser)
    chromium
)
bench=(gnuplot-nox valgrind cyclonedds-tools)
sanitizers=(clang libclang-rt-14-dev)

packages=()
node_checker=false
for build in "${@:-ci}"; do
    case "$build" in
        service) packages+=("${service[@]}") ;;
        tools) packages+=("${service[@]}" "${tools[@]}") ;;
        tests)
            packages+=("${service[@]}" "${tools[@]}" "${tests[@]}")
            node_checker=true
            ;;
        bench) packages+=("${service[@]}" "${tools[@]}" "${bench[@]}") ;;
        ci)
            packages+=("${service[@]}" "${tools[@]}" "${tests[@]}" "${bench[@]}" "${sanitizers[@]}")
            node_checker=true
            ;;
        *)
            echo "install-deps.sh: unknown build '$build' (service, tools, tests, bench or ci)" >&2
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
