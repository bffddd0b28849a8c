#!/usr/bin/env bash
# Builds statprobe and the demo status server, starts the server on a free
# loopback port, and probes it once.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build

out=$(mktemp)
trap 'rm -f "$out"' EXIT
build/tools/status_server --answer 'UP demo line:1\r\n' --lifetime 20 >"$out" &
server=$!
for _ in $(seq 100); do grep -q '^port ' "$out" && break; sleep 0.05; done
port=$(awk '/^port /{print $2; exit}' "$out")

echo "\$ statprobe 127.0.0.1 $port"
status=0
build/src/client/statprobe 127.0.0.1 "$port" || status=$?
echo "exit status: $status"
wait "$server" || true
echo "the server received: $(sed -n 's/^received: //p' "$out")"
