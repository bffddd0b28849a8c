#!/usr/bin/env bash
# Installs what building and testing statprobe needs on Debian 12, and only
# what is missing (run as root; uses apt-get).
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config libglib2.0-dev libgtest-dev
          libbenchmark-dev valgrind man-db
          clang libclang-rt-14-dev          # fuzz targets (libFuzzer)
          clang-format clang-tidy cppcheck  # lint
          dpkg-dev file)                    # Debian package (dpkg-shlibdeps)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
        missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
fi
