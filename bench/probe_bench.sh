#!/usr/bin/env bash
# One probe of a local status server, whole process: wall time side by side
# (probe_bench, interleaved repetitions), instructions per run (callgrind,
# which counts the same for the same binary whatever the machine is doing)
# and system calls per run (strace -c).
# Usage: bench/probe_bench.sh [BUILD_DIR [NAME=PATH...]]
# Each NAME=PATH runs one more client beside the built ones, e.g.
# statprobe_deb=/usr/bin/statprobe for the packaged program.
set -euo pipefail
build=${1:-build}
shift $(($# > 0 ? 1 : 0))
extra=("$@")
cd "$(dirname "$0")/.."
. scripts/lib/demo_server.sh
cmake --build "$build" --target probe_bench >/dev/null

"$build/bench/probe_bench" "${extra[@]}" --benchmark_min_time=0.5 --benchmark_repetitions=5 \
    --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
    awk -F, '/_median"/ { gsub(/"/, "", $1); sub(/run_probe\//, "", $1);
                           sub(/\/real_time_median/, "", $1); print $1, $3 }' >/tmp/probe_wall.$$

out=$(mktemp)
counts=$(mktemp)
trap 'kill ${demo_pid:-} 2>/dev/null; rm -f "$out" "$counts" /tmp/probe_wall.$$' EXIT
start_demo_server "$build/tools/status_server" "$out" --connections 100 --lifetime 120
port=$demo_port

instructions() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1" 127.0.0.1 "$port" 2>&1 >/dev/null |
        awk '/refs:/ { gsub(/,/, "", $4); print $4 }'
}

syscalls() {
    strace -c -o "$counts" "$1" 127.0.0.1 "$port" >/dev/null 2>&1
    awk '$NF == "total" { print $4 }' "$counts"
}

floor=$(awk '$1 == "ref_static_raw" { print $2 }' /tmp/probe_wall.$$)
printf '%-24s %12s %8s %14s %9s\n' client "wall (us)" ratio instructions syscalls
while read -r name ns; do
    bin=$({ cat "$build/bench/probe_clients.txt"; printf '%s\n' "${extra[@]/=/ }"; } |
          awk -v n="$name" '$1 == n { print $2 }')
    awk -v n="$name" -v ns="$ns" -v floor="$floor" -v ins="$(instructions "$bin")" \
        -v calls="$(syscalls "$bin")" \
        'BEGIN { printf "%-24s %12.0f %7.2fx %14s %9s\n", n, ns / 1000, ns / floor, ins, calls }'
done < <(sort -t' ' -k2 -g /tmp/probe_wall.$$)
