#!/usr/bin/env bash
# Installs the Debian packages the tests build with, if any is missing:
# CMake and GoogleTest for the emulation's C++ tests, Boost.Context for the
# fibers of the CUDA host emulation.
set -euo pipefail
need=()
for pkg in build-essential cmake libboost-context-dev libgtest-dev; do
    dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
[ ${#need[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
    echo "missing Debian packages: ${need[*]} (install them with: sudo apt-get install ${need[*]})" >&2
    exit 1
fi
apt-get update -q
DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}"
