#!/usr/bin/env bash
# Builds statprobe twice, plainly and with AddressSanitizer and UBSan, and
# runs the whole test suite in each build through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

bash scripts/build.sh build
bash scripts/build.sh build-asan -DSTATPROBE_SANITIZE=ON -DSTATPROBE_BUILD_BENCH=OFF

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build --output-on-failure -j2
ctest --test-dir build-asan --output-on-failure -j2
