#!/usr/bin/env bash
# Installs, on Debian 12 and only where missing, what building statprobe and
# the demo status server needs; with --test, also what the test command
# needs (tests, benchmarks, fuzzing, lint, the Debian packages, the 32-bit
# x86 build).  Run as root; uses apt-get.
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config libglib2.0-dev libmicrohttpd-dev)
if [ "${1:-}" = --test ]; then
    packages+=(libgtest-dev libbenchmark-dev valgrind
               strace                            # system calls per line read
               nagios4-core                      # consumers of the output formats:
               prometheus prometheus-node-exporter  # a monitoring core, promtool, textfiles
               wrk prometheus-blackbox-exporter  # the exporter's benchmark
               man-db                            # section-3 and 1 pages
               clang libclang-rt-14-dev          # fuzz targets (libFuzzer)
               clang-format clang-tidy cppcheck  # lint
               dpkg-dev debhelper build-essential lintian  # Debian packages
               g++-multilib libglib2.0-dev:i386  # the 32-bit x86 build
               libgtest-dev:i386 libpcre2-dev:i386)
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
    if [[ " ${missing[*]}" == *:i386* ]] &&
        ! dpkg --print-foreign-architectures | grep -qx i386; then
        dpkg --add-architecture i386
    fi
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        -o DPkg::Lock::Timeout=300 "${missing[@]}" >/dev/null
    # The tests run the consumers of the output formats themselves, on
    # loopback; the services these packages start on every interface are
    # not wanted, where this script installed them.
    if [ -d /run/systemd/system ]; then
        for p in nagios4-core:nagios4 prometheus:prometheus \
            prometheus-node-exporter:prometheus-node-exporter \
            prometheus-blackbox-exporter:prometheus-blackbox-exporter; do
            [[ " ${missing[*]} " == *" ${p%%:*} "* ]] &&
                systemctl disable --now "${p#*:}" >/dev/null 2>&1 || true
        done
    fi
fi

# The 32-bit x86 suite runs on the kernel itself where it runs 32-bit
# programs.  A kernel without that support (some virtual machines) runs them
# through qemu's user-mode emulator, registered with binfmt_misc.
. "$(dirname "$0")/lib/i386.sh"
if [ "${1:-}" = --test ] && [ -z "$(i386_machine)" ]; then
    binfmt=/proc/sys/fs/binfmt_misc
    if ! dpkg-query -W -f='${Status}' qemu-user-static 2>/dev/null | grep -q "install ok installed"; then
        echo "installing: qemu-user-static"
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
            -o DPkg::Lock::Timeout=300 qemu-user-static >/dev/null
    fi
    [ -e "$binfmt/register" ] || mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null || true
    # The ELF header of a 32-bit x86 executable; F: the emulator is opened
    # now, so it serves inside a chroot too.
    if [ -w "$binfmt/register" ] && [ ! -e "$binfmt/qemu-i386" ]; then
        printf '%s' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386-static:F' \
            >"$binfmt/register" 2>/dev/null || true
    fi
    [ -n "$(i386_machine)" ] || echo "setup.sh: this kernel runs no 32-bit x86 programs: the i386 suite will be built only" >&2
fi
