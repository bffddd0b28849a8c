#!/bin/sh
# The shared library: named by its SONAME libstatprobe.so.0, exporting the
# six public calls and nothing else, and loading no C++ runtime.
# Usage: check_exports.sh LIBRARY
set -eu
lib=$1
fail() { echo "check_exports: FAIL: $*" >&2; exit 1; }

expected="fetch_line_timed fetch_line_timed_grow make_inet_address query_line_status spawn_pipe spawn_pipe_as"
exports=$(nm -D --defined-only "$lib" | awk '{ print $NF }' | sort | tr '\n' ' ' | sed 's/ $//')
[ "$exports" = "$expected" ] || fail "exports '$exports', not '$expected'"
nm -D --defined-only "$lib" | awk '$2 != "T" { exit 1 }' ||
    fail "an export is not a function: $(nm -D --defined-only "$lib")"

soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libstatprobe.so.0 ] || fail "SONAME is '$soname'"

needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
case " $needed" in
    *" libstdc++"* | *" libgcc_s"*) fail "needs the C++ runtime: $needed" ;;
esac
echo "check_exports: $lib exports: $exports; needs: $needed"
