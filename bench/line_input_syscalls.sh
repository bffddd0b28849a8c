#!/usr/bin/env bash
# line_input_bench's time per read, and beside it the system calls per read
# (strace -c on the bench process alone, not the pipe's writer).  Each
# benchmark is counted at N and at 2N reads; the difference over N leaves out
# start-up and set-up.  File reads show the stdio refills (a few hundredths
# per line) on top of the guard's calls.
# Usage: bench/line_input_syscalls.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
cmake --build "$build" --target line_input_bench >/dev/null
bench=$build/bench/line_input_bench
reads=20000
counts=$(mktemp)
trap 'rm -f "$counts"' EXIT

calls() {
    strace -c -o "$counts" "$bench" --benchmark_filter="^$1(/iterations:[0-9]+)?\$" --reads="$2" >/dev/null 2>&1
    awk '$NF == "total" { print $4 }' "$counts"
}

printf '%-42s %10s %14s\n' benchmark "ns/read" "syscalls/read"
"$bench" --benchmark_format=csv 2>/dev/null |
    awk -F, 'NR > 1 { gsub(/"/, "", $1); print $1, $3 }' |
    while read -r name ns; do
        once=$(calls "$name" "$reads")
        twice=$(calls "$name" $((2 * reads)))
        awk -v n="$name" -v ns="$ns" -v d=$((twice - once)) -v r="$reads" \
            'BEGIN { printf "%-42s %10.1f %14.2f\n", n, ns, d / r }'
    done
