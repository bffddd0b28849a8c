#!/bin/sh
# The libraries' names: the shared library, named by its SONAME
# libstatprobe.so.0, exports the public calls of its version script and
# nothing else, each under its version, and loads no C++ runtime; in the
# static archive those calls are the only global names a program could clash
# with (the objects' shared internals are in the statprobe namespace of C++).
# Usage: check_exports.sh VERSION_SCRIPT SHARED_LIBRARY STATIC_ARCHIVE
set -eu
map=$1 lib=$2 archive=$3
fail() { echo "check_exports: FAIL: $*" >&2; exit 1; }

# "NAME@VERSION" for every call of the version script, sorted.
expected=$(awk '
    /^[ \t]*[A-Za-z_][A-Za-z0-9_.]*[ \t]*\{/ { node = $1; sub(/\{.*/, "", node); next }
    /local:/ { node = "" }
    node != "" && /^[ \t]*[a-z_][a-z0-9_]*;/ { gsub(/[ \t;]/, ""); print $0 "@" node }
' "$map" | sort | tr '\n' ' ' | sed 's/ $//')
[ -n "$expected" ] || fail "no public calls in $map"

# The version definitions themselves are absolute symbols (A); every other
# export must be a function (T).
exports=$(nm -D --defined-only --with-symbol-versions "$lib" |
    awk '$2 != "A" { print $NF }' | sed 's/@@*/@/' | sort | tr '\n' ' ' | sed 's/ $//')
[ "$exports" = "$expected" ] || fail "$lib exports '$exports', not '$expected'"
nm -D --defined-only "$lib" | awk '$2 != "T" && !($2 == "A" && $3 ~ /^STATPROBE_/) { exit 1 }' ||
    fail "an export is not a function: $(nm -D --defined-only "$lib")"

soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libstatprobe.so.0 ] || fail "SONAME is '$soname'"

needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
case " $needed" in
    *" libstdc++"* | *" libgcc_s"*) fail "needs the C++ runtime: $needed" ;;
esac

# Strong global definitions of the archive: the public calls, and otherwise
# only names of the statprobe namespace (_ZN9statprobe...).  Weak ones are
# the C++ library's inline code, merged with a program's own copy; so are
# the 32-bit x86 compiler's hidden __x86.get_pc_thunk helpers.
calls=$(printf '%s\n' $expected | sed 's/@.*//' | sort | tr '\n' ' ' | sed 's/ $//')
globals=$(nm -g --defined-only "$archive" | awk 'NF == 3 && $2 ~ /^[A-TX-Z]$/ { print $3 }' |
    grep -v -e '^_ZN9statprobe' -e '^__x86\.get_pc_thunk\.' | sort | tr '\n' ' ' | sed 's/ $//')
[ "$globals" = "$calls" ] || fail "$archive defines the global names '$globals', not '$calls'"
echo "check_exports: $lib exports: $exports; needs: $needed; $archive defines: $globals"
