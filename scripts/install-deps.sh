#!/usr/bin/env bash
# Installs every package the build, the tests, the tools and the benchmark use, from Debian's
# archive. Idempotent; run as root or with sudo available.
set -euo pipefail

packages=(
    build-essential cmake pkg-config
    libfastrtps-dev libfastcdr-dev fastddsgen default-jre-headless
    libcli11-dev
    googletest libgtest-dev libgmock-dev
    iproute2 nftables vde2 fastdds-tools libfaketime
    cyclonedds-dev cyclonedds-tools
    gnuplot-nox
    clang libclang-rt-14-dev
    libssl-dev libtinyxml2-dev openssl
)

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
    as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
