#!/usr/bin/env bash
# Builds statprobe and the demo status server (nothing else), starts the
# server on a free loopback port, and probes it once.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# A build directory the test command made already has the tests and
# benchmarks configured; a new one leaves them out, and with them the
# packages they need.
if [ ! -f build/CMakeCache.txt ]; then
    cmake -S . -B build -G Ninja -DSTATPROBE_BUILD_TESTS=OFF \
        -DSTATPROBE_BUILD_BENCH=OFF >/dev/null
fi
cmake --build build --target statprobe status_server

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
