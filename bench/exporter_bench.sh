#!/usr/bin/env bash
# statprobe-exporter beside the blackbox exporter (Debian's
# prometheus-blackbox-exporter, a TCP module making the same exchange), both
# probing the same local status server (bench_status_server), driven by wrk
# at 1 and at 32 connections for a fixed time, one after the other in one
# run: probes per second, CPU time per probe (the exporter's workers
# included), peak resident memory of the main process, and the
# proportional set size of all its processes at the end (shared pages
# split between them, so that forked workers count for what they add).
# With MODE web, both exporters are then given the same web configuration
# file (TLS with a certificate made here, basic authentication by a bcrypt
# hash of cost 10) and measured again, wrk over HTTPS with the password:
# the rows marked TLS+auth.
# Usage: bench/exporter_bench.sh [BUILD_DIR [SECONDS [MODE]]]   MODE: plain (default), web
set -euo pipefail
build=${1:-build}
seconds=${2:-10}
mode=${3:-plain}
case $mode in plain | web) ;; *) echo "exporter_bench: MODE is plain or web" >&2; exit 2 ;; esac
cd "$(dirname "$0")/.."
. scripts/lib/demo_server.sh
tools="wrk prometheus-blackbox-exporter"
[ "$mode" = plain ] || tools="$tools openssl python3"
for tool in $tools; do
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

# The blackbox exporter's module: the same exchange.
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

# The web configuration both exporters get in MODE web: a self-signed
# server certificate made here, and one user.
password=bench-password
if [ "$mode" = web ]; then
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
        -subj /CN=bench -addext subjectAltName=IP:127.0.0.1 \
        -keyout "$work/server.key" -out "$work/server.crt" 2>/dev/null
    hash=$(python3 -W ignore -c 'import crypt, sys
print(crypt.crypt(sys.argv[1], crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1024)))' "$password")
    cat >"$work/web.yml" <<YAML
tls_server_config:
  cert_file: server.crt
  key_file: server.key
basic_auth_users:
  bench: '$hash'
YAML
fi
authorization="Authorization: Basic $(printf 'bench:%s' "$password" | base64)"

check() {  # one probe through $1 must succeed
    local answer
    if [ "${1%%:*}" = https ]; then
        answer=$(python3 - "$1" "$work/server.crt" "$authorization" <<'PY'
import ssl, sys, urllib.request
url, ca, authorization = sys.argv[1:4]
name, value = authorization.split(": ", 1)
request = urllib.request.Request(url, headers={name: value})
context = ssl.create_default_context(cafile=ca)
print(urllib.request.urlopen(request, context=context, timeout=10).read().decode())
PY
        )
    else
        local port=${1#http://127.0.0.1:} path
        path=/${port#*/}
        port=${port%%/*}
        exec 3<>"/dev/tcp/127.0.0.1/$port"
        printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' "$path" >&3
        answer=$(tr -d '\r' <&3)
        exec 3<&-
    fi
    grep -q '^probe_success 1' <<<"$answer" || { echo "exporter_bench: no success at $1" >&2; exit 1; }
}

# Starts both exporters, with the web configuration file when $1 is web.
start_exporters() {
    local web=() scheme=http
    if [ "$1" = web ]; then web=(--web.config.file="$work/web.yml"); scheme=https; fi
    : >"$work/exporter.log"
    "$build/statprobe-exporter" --web.listen-address=127.0.0.1:0 "${web[@]}" 2>"$work/exporter.log" &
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
    prometheus-blackbox-exporter --config.file="$work/blackbox.yml" "${web[@]}" \
        --web.listen-address="127.0.0.1:$blackbox_port" >"$work/blackbox.log" 2>&1 &
    blackbox_pid=$!
    pids+=("$blackbox_pid")

    ours_url="$scheme://127.0.0.1:$exporter_port/probe?target=$target"
    blackbox_url="$scheme://127.0.0.1:$blackbox_port/probe?target=$target&module=statprobe"
    for _ in $(seq 100); do
        ss -ltnH "sport = :$blackbox_port" | grep -q . && break
        sleep 0.1
    done
    check "$ours_url"
    check "$blackbox_url"
}
stop_exporters() {
    kill "$exporter_pid" "$blackbox_pid"
    wait "$exporter_pid" "$blackbox_pid" 2>/dev/null || true
}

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

printf '%-31s %5s %10s %14s %12s %12s\n' exporter conns probes/s "CPU us/probe" "peak RSS MB" "PSS MB"
modes=plain
[ "$mode" = plain ] || modes="plain web"
for run in $modes; do
    start_exporters "$run"
    label=
    [ "$run" = plain ] || label=" (TLS+auth)"
    headers=()
    [ "$run" = plain ] || headers=(-H "$authorization")
    for connections in 1 32; do
        threads=$((connections > 1 ? 2 : 1))
        for name in statprobe-exporter blackbox; do
            if [ $name = blackbox ]; then pid=$blackbox_pid url=$blackbox_url; else pid=$exporter_pid url=$ours_url; fi
            before=$(cpu_ticks "$pid")
            wrk -t"$threads" -c"$connections" -d"${seconds}s" "${headers[@]}" "$url" >"$work/wrk.out"
            after=$(cpu_ticks "$pid")
            rate=$(awk '/^Requests\/sec:/ { print $2 }' "$work/wrk.out")
            count=$(awk '/requests in/ { print $1 }' "$work/wrk.out")
            errors=$(awk '/Non-2xx|Socket errors/' "$work/wrk.out")
            [ -z "$errors" ] || echo "exporter_bench: $name: $errors" >&2
            hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status")
            awk -v n="$name$label" -v c="$connections" -v r="$rate" -v cpu=$((after - before)) \
                -v t="$ticks" -v k="$count" -v hwm="$hwm" -v pss="$(pss_kb "$pid")" \
                'BEGIN { printf "%-31s %5d %10.0f %14.1f %12.1f %12.1f\n", n, c, r,
                         cpu / t / k * 1e6, hwm / 1024, pss / 1024 }'
        done
    done
    stop_exporters
done
