#!/usr/bin/env bash
# Builds statprobe and the demo status server (nothing else), starts the
# server on a free loopback port, and probes it once.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/demo_server.sh
bash scripts/setup.sh
cmake --preset demo >/dev/null
cmake --build --preset demo

out=$(mktemp)
trap 'rm -f "$out"' EXIT
start_demo_server build-demo/tools/status_server "$out" --answer 'UP demo line:1\r\n' --lifetime 20

echo "\$ statprobe 127.0.0.1 $demo_port"
status=0
build-demo/statprobe 127.0.0.1 "$demo_port" || status=$?
echo "exit status: $status"
wait "$demo_pid" || true
echo "the server received: $(sed -n 's/^received: //p' "$out")"
