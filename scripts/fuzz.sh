#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and UBSan) in
# build-fuzz by the fuzz preset, and runs each for a bounded time on a
# scratch copy of its seed corpus in fuzz/corpus/, so that nothing new lands
# in the tree; the targets run side by side, one per core.  Prints one
# summary line per target and fails on any finding, keeping the scratch
# directory with the failing input.
#
# usage: scripts/fuzz.sh [SECONDS]   time per target, default 60
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

seconds=${1:-60}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: $0 [SECONDS]" >&2
    exit 2
fi
targets=(fuzz_fetch_line fuzz_fetch_line_grow fuzz_status_answer fuzz_output_format)

build_log=$(mktemp)
if ! { cmake --preset fuzz && cmake --build --preset fuzz; } >"$build_log" 2>&1; then
    cat "$build_log" >&2
    rm -f "$build_log"
    echo "fuzz: build failed" >&2
    exit 1
fi
rm -f "$build_log"

work=$(mktemp -d "${TMPDIR:-/tmp}/statprobe-fuzz.XXXXXX")
failed=0
trap '[ "$failed" -eq 0 ] && rm -rf "$work"' EXIT

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

# Prints "name: N runs, R exec/s, cov C, ft F, corpus K" from a libFuzzer log:
# the final statistics and the last status line.
summarize()
{
    local name=$1 log=$2 runs rate status
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
    status=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
    cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$status")
    ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$status")
    corp=$(sed -n 's/.* corp: \([0-9]*\)\/.*/\1/p' <<<"$status")
    printf '%-22s %s runs, %s exec/s, cov %s, ft %s, corpus %s\n' "$name:" \
        "${runs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}"
}

# run_target TARGET: fuzzes TARGET on a scratch copy of its seeds, its log in
# $work/TARGET.log and its exit status in $work/TARGET.status.
run_target()
{
    local target=$1 corpus=$work/corpus/$1 status=0 options
    mkdir -p "$corpus"
    cp "$repo/fuzz/corpus/$target/"* "$corpus/"
    options=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/$target-")
    case $target in
    # The line reads take the process alarm for their own timeout, which
    # libFuzzer's per-input watchdog would also use: it is off for them, and
    # a hanging read fails its own check instead.
    fuzz_fetch_line*) options+=(-timeout=0) ;;
    *) options+=(-timeout=10) ;;
    esac
    # The outer limit catches a run that never comes back to libFuzzer's
    # clock: a unit stuck for good.
    (cd "$work" && timeout -k 10 $((seconds + 120)) "$repo/build-fuzz/fuzz/$target" \
        "${options[@]}" "$corpus" </dev/null >"$work/$target.log" 2>&1) || status=$?
    echo "$status" >"$work/$target.status"
}

# A fuzzer is one process on one core: the targets run side by side, as
# many at a time as there are cores.
cores=$(nproc)
running=0
for target in "${targets[@]}"; do
    if [ "$running" -ge "$cores" ]; then
        wait -n
        running=$((running - 1))
    fi
    run_target "$target" &
    running=$((running + 1))
done
wait

for target in "${targets[@]}"; do
    log=$work/$target.log
    status=$(cat "$work/$target.status")
    summarize "$target" "$log"
    if [ "$status" -ne 0 ]; then
        failed=1
        echo "fuzz: $target failed (exit status $status); log and input in $work" >&2
        tail -n 40 "$log" >&2
    fi
done
exit "$failed"
