#!/usr/bin/env bash
# The whole test suite: builds statprobe plainly, with AddressSanitizer and
# UBSan, and for 32-bit x86 (the system's target, where long has 32 bits),
# and runs the tests of each through CTest (valgrind's memcheck runs in the
# plain one); runs each fuzz target for a bounded time; builds,
# installs and removes the Debian package; and checks the tree with
# clang-format, clang-tidy and cppcheck.  Run as root (apt-get, the package).
# FUZZ_SECONDS sets the time per fuzz target (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test

# The demo may have configured build/ without the tests and benchmarks.
bash scripts/build.sh build -DSTATPROBE_BUILD_TESTS=ON -DSTATPROBE_BUILD_BENCH=ON
bash scripts/build.sh build-asan -DSTATPROBE_SANITIZE=ON -DSTATPROBE_BUILD_BENCH=OFF
bash scripts/build.sh build-i386 -DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake -DSTATPROBE_BUILD_BENCH=OFF

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build --output-on-failure -j2
ctest --test-dir build-asan --output-on-failure -j2
unset ASAN_OPTIONS UBSAN_OPTIONS
# The i386 suite runs on the kernel itself where it runs 32-bit programs.
# Where they run only through a user-mode emulator (qemu-user-static through
# binfmt_misc, which setup.sh registers on such a kernel), the tests of what
# the emulator does not reproduce are left out: the address-space limit and
# the order of the environment given to execve.  A 32-bit program tells the
# two apart: the kernel itself reports its own 64-bit machine to it, the
# emulator a 32-bit one.  Where they do not run at all, the build is all
# there is.
i386_probe=$(mktemp)
printf '%s\n' '#include <stdio.h>' '#include <sys/utsname.h>' \
    'int main(void) { struct utsname u; return uname(&u) != 0 || puts(u.machine) < 0; }' |
    gcc -m32 -x c - -o "$i386_probe"
i386_machine=$("$i386_probe" 2>/dev/null || true)
rm -f "$i386_probe"
case $i386_machine in
x86_64)
    ctest --test-dir build-i386 --output-on-failure -j2 ;;
"")
    echo "test.sh: this kernel does not run 32-bit x86 programs: build-i386 built, not tested" >&2 ;;
*)
    echo "test.sh: 32-bit x86 programs run under a user-mode emulator (it reports $i386_machine):" \
        "its address-space limit and environment order are not tested" >&2
    ctest --test-dir build-i386 --output-on-failure -j2 \
        -E 'ExhaustedMemoryEndsTheProcess|ReadModeProgramHasOnlyThePipeAndTheGivenEnvironment' ;;
esac

bash scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
bash scripts/package_test.sh
bash scripts/lint.sh build
