#!/usr/bin/env bash
# The whole test suite: builds statprobe plainly, with AddressSanitizer and
# UBSan, and for 32-bit x86 (the system's target, where long has 32 bits),
# each by its preset in CMakePresets.json, and runs the tests of each through
# CTest (valgrind's memcheck and the tests labelled "slow", which wait out
# the program's 15-second limits, run in the plain one); runs each fuzz
# target for a bounded time; builds, installs and removes the Debian
# packages; and checks the tree with clang-format, clang-tidy and cppcheck.
# Run as root (apt-get, the packages).  FUZZ_SECONDS sets the time per fuzz
# target (default 15).
#
# The steps run on two lanes.  The builds, the fuzz runs and the lint keep
# both cores busy, one after another; beside them run the CTest runs, which
# mostly wait on the limits they test (the plain and sanitizer ones beside
# the 32-bit build and the fuzz runs, the 32-bit one beside the lint), and
# the packages' check beside the lint.  So the suite runs on a busy machine
# every time, as it must pass on one.  Each step says how long it
# took; a step of the second lane prints its output when the first lane
# comes to wait for it, and the run ends with the list of times.
set -euo pipefail
cd "$(dirname "$0")/.."

test_start=${EPOCHREALTIME/./}
logs=$(mktemp -d "${TMPDIR:-/tmp}/statprobe-test.XXXXXX")
step_times=()
running_step=
declare -A lane_pids=()
summarize() {
    local pid
    for pid in "${lane_pids[@]}"; do
        pkill -TERM -P "$pid" 2>/dev/null || true
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    if [ ${#step_times[@]} -gt 0 ]; then
        count_ticks
        record total $(((${EPOCHREALTIME/./} - test_start) / 100000)) "$ticks" >/dev/null
        printf 'test.sh: %s\n' "${step_times[@]}"
    fi
    if [ -n "$running_step" ]; then echo "test.sh: $running_step failed" >&2; fi
    rm -rf "$logs"
}
trap summarize EXIT

# ticks: the processor time, in hundredths of a second (clock ticks), of
# this (sub)shell and of every process it has waited for, read in the shell
# itself (a command substitution would read its own): a step's own work,
# which tells a slower host from more work where wall-clock time cannot.
count_ticks() {
    local stat
    read -ra stat <"/proc/$BASHPID/stat"
    ticks=$((stat[13] + stat[14] + stat[15] + stat[16]))
}

# record NAME TENTHS TICKS: keeps and prints a step's wall-clock and
# processor time.
record() {
    step_times+=("$(printf '%-14s %5d.%d s  %5d s CPU' "$1" $(($2 / 10)) $(($2 % 10)) \
        $((($3 + 50) / 100)))")
    echo "test.sh: ${step_times[-1]}"
}

# timed FILE COMMAND...: runs the command and writes its wall-clock tenths
# and the shell's processor ticks to FILE; run in a subshell of its own, so
# that those ticks are the command's alone, and which a failing command
# ends (errexit) with its status, before any times are written.
timed() {
    local file=$1 start=${EPOCHREALTIME/./}
    shift
    "$@"
    count_ticks
    echo "$(((${EPOCHREALTIME/./} - start) / 100000)) $ticks" >"$file"
}

# step NAME COMMAND...: runs the command, then prints its times.
step() {
    local name=$1 file=${1// /-}
    shift
    running_step=$name
    (timed "$logs/$file.time" "$@")
    running_step=
    # shellcheck disable=SC2046  # the two figures are two words
    record "$name" $(cat "$logs/$file.time")
}

# beside NAME COMMAND...: starts the command on the second lane, its output
# and its times kept in $logs.
beside() {
    local name=$1 file=${1// /-}
    shift
    timed "$logs/$file.time" "$@" >"$logs/$file.log" 2>&1 </dev/null &
    lane_pids[$name]=$!
}

# await NAME: waits for a step of the second lane, prints its output, and
# fails as it failed.
await() {
    local name=$1 file=${1// /-} status=0
    running_step=$name
    wait "${lane_pids[$name]}" || status=$?
    unset "lane_pids[$name]"
    cat "$logs/$file.log"
    [ "$status" -eq 0 ] || exit "$status"
    running_step=
    # shellcheck disable=SC2046  # the two figures are two words
    record "$name" $(cat "$logs/$file.time")
}

build_preset() {
    cmake --preset "$1" >/dev/null
    cmake --build --preset "$1"
}

# What the builds need first; the consumers, the 32-bit libraries, clang and
# the lint and packaging tools while the plain and sanitizer builds run,
# which need none of them.
step "setup build" bash scripts/setup.sh --test-build
beside "setup rest" bash scripts/setup.sh --test
step "build default" build_preset default
step "build asan" build_preset asan
await "setup rest"

. scripts/lib/i386.sh
i386=$(i386_machine)

beside "ctest default" ctest --preset default
step "build i386" build_preset i386
beside "ctest asan" ctest --preset asan
step fuzz bash scripts/fuzz.sh "${FUZZ_SECONDS:-15}"
await "ctest default"
await "ctest asan"

# The i386 suite runs on the kernel itself where it runs 32-bit programs,
# and otherwise through a user-mode emulator (qemu-user-static through
# binfmt_misc, which setup.sh registers on such a kernel); the few tests of
# what an emulator does not reproduce skip themselves there, saying so.
# Where 32-bit programs do not run at all, the build is all there is.
if [ -n "$i386" ]; then
    beside "ctest i386" ctest --preset i386
else
    echo "test.sh: this kernel does not run 32-bit x86 programs: build-i386 built, not tested" >&2
fi
beside package bash scripts/package_test.sh
step lint bash scripts/lint.sh build
if [ -n "$i386" ]; then await "ctest i386"; fi
await package
