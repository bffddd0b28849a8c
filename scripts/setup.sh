#!/usr/bin/env bash
# Installs, on Debian 12 and only where missing, what building statprobe and
# the demo status server needs; with --test, also what the test command
# needs (tests, benchmarks, fuzzing, lint, the Debian packages, the 32-bit
# x86 build); with --test-build, only what configuring and building the
# tests and benchmarks needs, so that the test command can build while the
# rest is installed.  Run as root; uses apt-get.
#
# The one list of packages is debian/control's Build-Depends: the build's
# own there without a profile, the test command's marked <!nocheck>.
set -euo pipefail
cd "$(dirname "$0")/.."

case ${1:-} in
'' | --test | --test-build) ;;
*)
    echo "usage: setup.sh [--test | --test-build]" >&2
    exit 2
    ;;
esac
apt_install_options=(-y -qq --no-install-recommends -o DPkg::Lock::Timeout=300)
export DEBIAN_FRONTEND=noninteractive

is_installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# Installs those of the packages given that are not installed yet.
install_missing() {
    local missing=() p
    for p in "$@"; do is_installed "$p" || missing+=("$p"); done
    [ ${#missing[@]} -gt 0 ] || return 0
    echo "installing: ${missing[*]}"
    if [[ " ${missing[*]}" == *:i386* ]] &&
        ! dpkg --print-foreign-architectures | grep -qx i386; then
        dpkg --add-architecture i386
    fi
    apt-get update -qq
    apt-get install "${apt_install_options[@]}" "${missing[@]}" >/dev/null
}

# The Build-Depends that are neither the packaging tool nor the test
# command's, with the compiler that the package build takes for granted:
# what the demo needs.
build_packages() {
    awk '/^#/ { next }
         /^[^ \t]/ { field = sub(/^Build-Depends:/, "") }
         field' debian/control |
        tr ',' '\n' | grep -v -e '<' -e debhelper-compat | sed 's/[[(].*//' | xargs
    echo g++
}

if [ -z "${1:-}" ]; then
    # shellcheck disable=SC2046  # the packages' names are words
    install_missing $(build_packages)
    exit 0
fi

# The tests' and benchmarks' libraries, and valgrind, which the build looks
# for when it is configured (the memcheck test is built only where it is).
if [ "$1" = --test-build ]; then
    # shellcheck disable=SC2046  # the packages' names are words
    install_missing $(build_packages) libgtest-dev libbenchmark-dev valgrind
    exit 0
fi

# All of Build-Depends, with no build profile taken from the environment,
# build-essential, and the 32-bit x86 build's packages (debian/control
# speaks for the packages' own architecture and cannot ask for another's):
# dpkg-checkbuilddeps says whether anything of Build-Depends is missing, and
# one apt-get satisfy installs everything missing in one transaction.
unset DEB_BUILD_PROFILES
i386_packages=(g++-multilib libglib2.0-dev:i386 libgtest-dev:i386 libpcre2-dev:i386)

# Whether this kernel (or an emulator already registered) runs a 32-bit x86
# program, asked of the assembler and the linker alone, before the 32-bit C
# library is there: where it does not, qemu comes in the same transaction.
runs_i386_programs() {
    local dir status=1
    dir=$(mktemp -d)
    if printf '%s\n' '.globl _start' '_start: movl $1, %eax' 'xorl %ebx, %ebx' 'int $0x80' |
        as --32 -o "$dir/exit.o" - 2>/dev/null &&
        ld -m elf_i386 -o "$dir/exit" "$dir/exit.o" 2>/dev/null; then
        "$dir/exit" 2>/dev/null && status=0
    fi
    rm -rf "$dir"
    return "$status"
}
if command -v as >/dev/null && ! runs_i386_programs; then i386_packages+=(qemu-user-static); fi

unmet=
if ! command -v dpkg-checkbuilddeps >/dev/null || ! unmet=$(dpkg-checkbuilddeps 2>&1); then
    unmet="debian/control's Build-Depends: ${unmet##*: }"
fi
for p in "${i386_packages[@]}"; do is_installed "$p" || unmet+=" $p"; done
if [ -n "$unmet" ]; then
    # The consumers of the output formats start services on every
    # interface when installed; the tests run their own on loopback, so
    # the services this script installs are not wanted.
    services=()
    for p in nagios4-core:nagios4 prometheus:prometheus \
        prometheus-node-exporter:prometheus-node-exporter \
        prometheus-blackbox-exporter:prometheus-blackbox-exporter; do
        is_installed "${p%%:*}" || services+=("${p#*:}")
    done
    echo "installing: $unmet"
    dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
    depends=$(awk '/^#/ { next }
                   /^[^ \t]/ { field = sub(/^Build-Depends:/, "") }
                   field' debian/control | tr '\n' ' ' | sed 's/[ ,]*$//')
    apt-get update -qq
    apt-get satisfy "${apt_install_options[@]}" \
        "$depends, build-essential, $(IFS=,; echo "${i386_packages[*]}")" >/dev/null
    if [ -d /run/systemd/system ]; then
        for s in "${services[@]}"; do
            systemctl disable --now "$s" >/dev/null 2>&1 || true
        done
    fi
fi

# The 32-bit x86 suite runs on the kernel itself where it runs 32-bit
# programs.  A kernel without that support (some virtual machines) runs them
# through qemu's user-mode emulator, registered with binfmt_misc.
. scripts/lib/i386.sh
if [ -z "$(i386_machine)" ]; then
    binfmt=/proc/sys/fs/binfmt_misc
    install_missing qemu-user-static
    [ -e "$binfmt/register" ] || mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null || true
    # The ELF header of a 32-bit x86 executable; F: the emulator is opened
    # now, so it serves inside a chroot too.
    if [ -w "$binfmt/register" ] && [ ! -e "$binfmt/qemu-i386" ]; then
        printf '%s' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386-static:F' \
            >"$binfmt/register" 2>/dev/null || true
    fi
    [ -n "$(i386_machine)" ] || echo "setup.sh: this kernel runs no 32-bit x86 programs: the i386 suite will be built only" >&2
fi
