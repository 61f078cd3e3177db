#!/usr/bin/env bash
# Installs, from Debian's archive, the packages of the builds named as
# arguments (default: ci, everything):
#   service  the library and vesk_service
#   tools    the moxel tool, its man pages (and the library)
#   tests    every test (and the tools); bench  the benchmark (and the tools)
#   ci       all of the above, and the sanitizer and fuzzer builds
# Idempotent; run as root or with sudo available.
set -euo pipefail

service=(
    build-essential cmake pkg-config
    libfastrtps-dev libfastcdr-dev fastddsgen default-jre-headless
    libssl-dev libtinyxml2-dev
)
tools=(libcli11-dev help2man)
tests=(
    googletest libgtest-dev libgmock-dev
    # namespace hosts, links and their faults; the discovery server; clocks
    iproute2 nftables vde2 util-linux fastdds-tools libfaketime
    # the other implementation on the same bus
    cyclonedds-dev cyclonedds-tools
    # what the tests check with the readers people use: keys, work trees, man pages
    openssl git man-db groff-base
)
bench=(gnuplot-nox valgrind cyclonedds-tools)
sanitizers=(clang libclang-rt-14-dev)

packages=()
for build in "${@:-ci}"; do
    case "$build" in
        service) packages+=("${service[@]}") ;;
        tools) packages+=("${service[@]}" "${tools[@]}") ;;
        tests) packages+=("${service[@]}" "${tools[@]}" "${tests[@]}") ;;
        bench) packages+=("${service[@]}" "${tools[@]}" "${bench[@]}") ;;
        ci) packages+=("${service[@]}" "${tools[@]}" "${tests[@]}" "${bench[@]}" "${sanitizers[@]}") ;;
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
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi
# One name once, in the order first asked for.
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | awk '!seen[$0]++')

as_root=()
if [ "$(id -u)" -ne 0 ]; then
    as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
