#!/usr/bin/env bash
# statprobe-exporter beside the blackbox exporter (Debian's
# prometheus-blackbox-exporter, a TCP module making the same exchange), both
# probing the same local status server (bench_status_server), driven by wrk
# at 1 and at 32 connections for a fixed time, one after the other in one
# run: probes per second, CPU time per probe (the exporter's workers
# included), peak resident memory of the main process, and the
# proportional set size of all its processes at the end (shared pages
# split between them, so that forked workers count for what they add).
# Usage: bench/exporter_bench.sh [BUILD_DIR [SECONDS]]
set -euo pipefail
build=${1:-build}
seconds=${2:-10}
cd "$(dirname "$0")/.."
. scripts/lib/demo_server.sh
for tool in wrk prometheus-blackbox-exporter; do
    command -v "$tool" >/dev/null || { echo "exporter_bench: $tool is not installed" >&2; exit 1; }
done
cmake --build "$build" --target statprobe-exporter bench_status_server >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

start_demo_server "$build/bench/bench_status_server" "$work/server.out" --lifetime 900
pids+=("$demo_pid")
target=127.0.0.1:$demo_port

"$build/statprobe-exporter" --web.listen-address=127.0.0.1:0 2>"$work/exporter.log" &
exporter_pid=$!
pids+=("$exporter_pid")
exporter_port=
for _ in $(seq 100); do
    exporter_port=$(sed -n 's/.*msg="listening".*address=127\.0\.0\.1:\([0-9]*\).*/\1/p' \
        "$work/exporter.log")
    [ -n "$exporter_port" ] && break
    sleep 0.05
done
[ -n "$exporter_port" ] || { cat "$work/exporter.log" >&2; exit 1; }

# The blackbox exporter says no port it chose: one that nothing on
# loopback listens on now.
blackbox_port=
for _ in $(seq 50); do
    candidate=$((20000 + RANDOM % 10000))
    if ! ss -ltnH "sport = :$candidate" | grep -q .; then blackbox_port=$candidate; break; fi
done
cat >"$work/blackbox.yml" <<'YAML'
modules:
  statprobe:
    prober: tcp
    timeout: 10s
    tcp:
      query_response:
        - expect: "^READY"
        - send: "STAT"
        - expect: "^UP"
        - send: "QUIT"
YAML
prometheus-blackbox-exporter --config.file="$work/blackbox.yml" \
    --web.listen-address="127.0.0.1:$blackbox_port" >"$work/blackbox.log" 2>&1 &
blackbox_pid=$!
pids+=("$blackbox_pid")

ours_url="http://127.0.0.1:$exporter_port/probe?target=$target"
blackbox_url="http://127.0.0.1:$blackbox_port/probe?target=$target&module=statprobe"
for _ in $(seq 100); do
    ss -ltnH "sport = :$blackbox_port" | grep -q . && break
    sleep 0.1
done
check() {  # one probe through $1 must succeed
    local port=${1#http://127.0.0.1:} path
    path=/${port#*/}
    port=${port%%/*}
    exec 3<>"/dev/tcp/127.0.0.1/$port"
    printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' "$path" >&3
    grep -q '^probe_success 1' <(tr -d '\r' <&3) || { echo "exporter_bench: no success at $1" >&2; exit 1; }
    exec 3<&-
}
check "$ours_url"
check "$blackbox_url"

ticks=$(getconf CLK_TCK)
cpu_ticks() {  # user and system ticks of $1, its live children and those it reaped
    local total=0 pid
    for pid in "$1" $(pgrep -P "$1" || true); do
        total=$((total + $(awk '{ sub(/.*\) /, ""); print $12 + $13 + $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || echo 0)))
    done
    echo "$total"
}
pss_kb() {  # proportional set size of $1 and its children
    local total=0 pid
    for pid in "$1" $(pgrep -P "$1" || true); do
        total=$((total + $(awk '/^Pss:/ { print $2 }' "/proc/$pid/smaps_rollup" 2>/dev/null || echo 0)))
    done
    echo "$total"
}

printf '%-22s %5s %10s %14s %12s %12s\n' exporter conns probes/s "CPU us/probe" "peak RSS MB" "PSS MB"
for connections in 1 32; do
    threads=$((connections > 1 ? 2 : 1))
    for name in statprobe-exporter blackbox; do
        if [ $name = blackbox ]; then pid=$blackbox_pid url=$blackbox_url; else pid=$exporter_pid url=$ours_url; fi
        before=$(cpu_ticks "$pid")
        wrk -t"$threads" -c"$connections" -d"${seconds}s" "$url" >"$work/wrk.out"
        after=$(cpu_ticks "$pid")
        rate=$(awk '/^Requests\/sec:/ { print $2 }' "$work/wrk.out")
        count=$(awk '/requests in/ { print $1 }' "$work/wrk.out")
        errors=$(awk '/Non-2xx|Socket errors/' "$work/wrk.out")
        [ -z "$errors" ] || echo "exporter_bench: $name: $errors" >&2
        hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status")
        awk -v n="$name" -v c="$connections" -v r="$rate" -v cpu=$((after - before)) \
            -v t="$ticks" -v k="$count" -v hwm="$hwm" -v pss="$(pss_kb "$pid")" \
            'BEGIN { printf "%-22s %5d %10.0f %14.1f %12.1f %12.1f\n", n, c, r,
                     cpu / t / k * 1e6, hwm / 1024, pss / 1024 }'
    done
done
