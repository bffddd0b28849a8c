#!/usr/bin/env bash
# One probe of a local status server, whole process: wall time side by side
# (probe_bench, interleaved repetitions), instructions per run (callgrind,
# which counts the same for the same binary whatever the machine is doing)
# and system calls per run (strace -c).
# Usage: bench/probe_bench.sh [BUILD_DIR [--deb | --deb=DIR] [NAME=PATH...]]
# --deb builds the Debian packages from debian/ in a scratch copy of the
# checkout (uncommitted changes included; dpkg-buildpackage -b, niced, with
# JOBS jobs, default 2) and runs the packaged program as statprobe_deb;
# --deb=DIR takes it from the statprobe_*.deb in DIR instead (as
# scripts/package_test.sh leaves them with KEEP=DIR).  Each NAME=PATH runs
# one more client beside the built ones, e.g.
# statprobe_deb=/usr/bin/statprobe for an installed package.
# The wall time is the median of REPETITIONS (default 5) interleaved runs of
# half a second each; more of them steady it on a busy machine.
set -euo pipefail
build=${1:-build}
shift $(($# > 0 ? 1 : 0))
# The clients start in the caller's environment, on which their start-up
# cost depends: this script's own settings stay out of it.
repetitions=${REPETITIONS:-5}
jobs=${JOBS:-2}
unset REPETITIONS JOBS
deb=
extra=()
for arg; do
    case $arg in
        --deb) deb=build ;;
        --deb=*) deb=${arg#--deb=} ;;
        *) extra+=("$arg") ;;
    esac
done
cd "$(dirname "$0")/.."
. scripts/lib/demo_server.sh
. scripts/lib/checkout_copy.sh

scratch=$(mktemp -d)
trap 'kill ${demo_pid:-} 2>/dev/null; rm -rf "$scratch"' EXIT

# The program as the statprobe package installs it, unpacked into the
# scratch directory.
if [ -n "$deb" ]; then
    if [ "$deb" = build ]; then
        deb=$scratch/packages
        mkdir -p "$deb/statprobe"
        copy_checkout "$(pwd)" "$deb/statprobe"
        (cd "$deb/statprobe" && nice -n 10 dpkg-buildpackage -us -uc -b -J"$jobs") \
            >"$scratch/deb.log" 2>&1 ||
            { tail -n 30 "$scratch/deb.log" >&2; echo "probe_bench: dpkg-buildpackage failed" >&2; exit 1; }
    fi
    packages=("$deb"/statprobe_*.deb)
    if [ ! -f "${packages[0]}" ] || [ ${#packages[@]} -ne 1 ]; then
        echo "probe_bench: not one statprobe_*.deb in $deb" >&2
        exit 1
    fi
    dpkg-deb -x "${packages[0]}" "$scratch/root"
    extra+=("statprobe_deb=$scratch/root/usr/bin/statprobe")
fi

cmake --build "$build" --target probe_bench >/dev/null

"$build/bench/probe_bench" "${extra[@]}" --benchmark_min_time=0.5 \
    --benchmark_repetitions="$repetitions" \
    --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
    awk -F, '/_median"/ { gsub(/"/, "", $1); sub(/run_probe\//, "", $1);
                           sub(/\/real_time_median/, "", $1); print $1, $3 }' >"$scratch/wall"

out=$scratch/server
counts=$scratch/counts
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

# Wall time relative to the raw clients: the static one (the floor) and the
# dynamic one (the floor of a program that loads the shared C library).
floor=$(awk '$1 == "ref_static_raw" { print $2 }' "$scratch/wall")
dynamic=$(awk '$1 == "ref_dynamic_libc" { print $2 }' "$scratch/wall")
printf '%-24s %12s %8s %8s %14s %9s\n' client "wall (us)" ratio "vs dyn" instructions syscalls
while read -r name ns; do
    bin=$({ cat "$build/bench/probe_clients.txt"; printf '%s\n' "${extra[@]/=/ }"; } |
          awk -v n="$name" '$1 == n { print $2 }')
    awk -v n="$name" -v ns="$ns" -v floor="$floor" -v dynamic="$dynamic" \
        -v ins="$(instructions "$bin")" -v calls="$(syscalls "$bin")" \
        'BEGIN { printf "%-24s %12.0f %7.2fx %7.2fx %14s %9s\n", n, ns / 1000, ns / floor,
                        ns / dynamic, ins, calls }'
done < <(sort -t' ' -k2 -g "$scratch/wall")
