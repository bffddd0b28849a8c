#!/usr/bin/env bash
# The whole test suite: builds statprobe plainly, with AddressSanitizer and
# UBSan, and for 32-bit x86 (the system's target, where long has 32 bits),
# each by its preset in CMakePresets.json, and runs the tests of each through
# CTest (valgrind's memcheck and the tests labelled "slow", which wait out
# the program's 15-second limits, run in the plain one); runs each fuzz
# target for a bounded time; builds, installs and removes the Debian
# packages; and checks the tree with clang-format, clang-tidy and cppcheck.
# Run as root (apt-get, the packages).  FUZZ_SECONDS sets the time per fuzz
# target (default 30).  Each step says how long it took, and the run ends
# with the list of them.
set -euo pipefail
cd "$(dirname "$0")/.."

step_times=()
running_step=
summarize() {
    if [ ${#step_times[@]} -gt 0 ]; then printf 'test.sh: %s\n' "${step_times[@]}"; fi
    if [ -n "$running_step" ]; then echo "test.sh: $running_step failed" >&2; fi
}
trap summarize EXIT

# step NAME COMMAND...: runs the command, then prints its wall-clock time.
step() {
    local name=$1 start=${EPOCHREALTIME/./} tenths
    shift
    running_step=$name
    "$@"
    running_step=
    tenths=$(((${EPOCHREALTIME/./} - start) / 100000))
    step_times+=("$(printf '%-14s %5d.%d s' "$name" $((tenths / 10)) $((tenths % 10)))")
    echo "test.sh: ${step_times[-1]}"
}

build_preset() {
    cmake --preset "$1" >/dev/null
    cmake --build --preset "$1"
}

step setup bash scripts/setup.sh --test
. scripts/lib/i386.sh

for preset in default asan i386; do
    step "build $preset" build_preset "$preset"
done

step "ctest default" ctest --preset default
step "ctest asan" ctest --preset asan
# The i386 suite runs on the kernel itself where it runs 32-bit programs,
# and otherwise through a user-mode emulator (qemu-user-static through
# binfmt_misc, which setup.sh registers on such a kernel); the few tests of
# what an emulator does not reproduce skip themselves there, saying so.
# Where 32-bit programs do not run at all, the build is all there is.
if [ -n "$(i386_machine)" ]; then
    step "ctest i386" ctest --preset i386
else
    echo "test.sh: this kernel does not run 32-bit x86 programs: build-i386 built, not tested" >&2
fi

step fuzz bash scripts/fuzz.sh "${FUZZ_SECONDS:-30}"
step package bash scripts/package_test.sh
step lint bash scripts/lint.sh build
