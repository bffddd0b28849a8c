#!/usr/bin/env bash
# The whole test suite: builds statprobe plainly, with AddressSanitizer and
# UBSan, and for 32-bit x86 (the system's target, where long has 32 bits),
# each by its preset in CMakePresets.json, and runs the tests of each through
# CTest (valgrind's memcheck runs in the plain one); runs each fuzz target
# for a bounded time; builds, installs and removes the Debian packages; and
# checks the tree with clang-format, clang-tidy and cppcheck.  Run as root
# (apt-get, the packages).  FUZZ_SECONDS sets the time per fuzz target
# (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test
. scripts/lib/i386.sh

for preset in default asan i386; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
done

ctest --preset default
ctest --preset asan
# The i386 suite runs on the kernel itself where it runs 32-bit programs,
# and otherwise through a user-mode emulator (qemu-user-static through
# binfmt_misc, which setup.sh registers on such a kernel); the few tests of
# what an emulator does not reproduce skip themselves there, saying so.
# Where 32-bit programs do not run at all, the build is all there is.
if [ -n "$(i386_machine)" ]; then
    ctest --preset i386
else
    echo "test.sh: this kernel does not run 32-bit x86 programs: build-i386 built, not tested" >&2
fi

bash scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
bash scripts/package_test.sh
bash scripts/lint.sh build
