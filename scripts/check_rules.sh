#!/bin/sh
# The alerting rules to copy (examples/prometheus): promtool checks them and
# runs their unit tests.  Exits 77 (CTest's skip) where promtool is missing.
set -eu
dir=${0%/*}/../examples/prometheus
if ! command -v promtool >/dev/null 2>&1; then
    echo "skipped: no promtool installed"
    exit 77
fi
promtool check rules "$dir/statprobe.rules.yml"
cd "$dir"
promtool test rules statprobe.rules.test.yml
