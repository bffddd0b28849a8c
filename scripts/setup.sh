#!/usr/bin/env bash
# Installs, on Debian 12 and only where missing, what building statprobe and
# the demo status server needs; with --test, also what the test command
# needs (tests, benchmarks, fuzzing, lint, the Debian packages).  Run as
# root; uses apt-get.
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config libglib2.0-dev)
if [ "${1:-}" = --test ]; then
    packages+=(libgtest-dev libbenchmark-dev valgrind
               man-db                            # section-3 and 1 pages
               clang libclang-rt-14-dev          # fuzz targets (libFuzzer)
               clang-format clang-tidy cppcheck  # lint
               dpkg-dev file lintian)            # Debian packages
elif [ $# -gt 0 ]; then
    echo "usage: setup.sh [--test]" >&2
    exit 2
fi
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
        missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        -o DPkg::Lock::Timeout=300 "${missing[@]}" >/dev/null
fi
