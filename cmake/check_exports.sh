#!/bin/sh
# The shared library: named by its SONAME libstatprobe.so.0, exporting the
# six public calls, each under its symbol version, and nothing else, and
# loading no C++ runtime.
# Usage: check_exports.sh LIBRARY
set -eu
lib=$1
fail() { echo "check_exports: FAIL: $*" >&2; exit 1; }

# Each call bound to the version node of the release that added it; the
# node itself is the one other dynamic symbol, an absolute one.
version=STATPROBE_0.1
expected=""
for call in fetch_line_timed fetch_line_timed_grow make_inet_address query_line_status \
            spawn_pipe spawn_pipe_as; do
    expected="$expected $call@@$version"
done
expected=${expected# }
defined=$(nm -D --defined-only "$lib")
exports=$(echo "$defined" | awk '$2 == "T" { print $NF }' | sort | tr '\n' ' ' | sed 's/ $//')
[ "$exports" = "$expected" ] || fail "exports '$exports', not '$expected'"
others=$(echo "$defined" | awk '$2 != "T" { print $2, $NF }')
[ "$others" = "A $version" ] ||
    fail "defines other dynamic symbols than the calls and node $version: $others"

soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libstatprobe.so.0 ] || fail "SONAME is '$soname'"

needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
case " $needed" in
    *" libstdc++"* | *" libgcc_s"*) fail "needs the C++ runtime: $needed" ;;
esac
echo "check_exports: $lib exports: $exports; needs: $needed"
