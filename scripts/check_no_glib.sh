#!/bin/sh
# statprobe calls nothing of GLib, so no link of it may carry GLib: no GLib
# name among its symbols (a static GLib's own, or a reference into a shared
# one) and no libglib among the libraries it loads.  The library keeps GLib
# for query_line_status and the launcher; the program links neither, nor
# the C++ runtime.
# Usage: check_no_glib.sh PROGRAM...
set -eu
fail() { echo "check_no_glib: FAIL: $*" >&2; exit 1; }
[ $# -gt 0 ] || fail "no program to check"

for program in "$@"; do
    # The full symbol table, so that a program built without one cannot pass
    # for a clean one.
    symbols=$(nm -a "$program") || fail "$program: nm cannot read it"
    printf '%s\n' "$symbols" | grep -q ' main$' || fail "$program: no symbol table (stripped?)"
    dynamic=$(nm -D "$program" 2>/dev/null || true)
    glib=$(printf '%s\n%s\n' "$symbols" "$dynamic" | awk '{ print $NF }' | sed 's/@.*//' |
        grep -E '^_*g_|^_*glib_' | sort -u) || true
    [ -z "$glib" ] ||
        fail "$program has $(printf '%s\n' "$glib" | wc -l) of GLib's names:" \
             "$(printf '%s\n' "$glib" | head -n 8 | tr '\n' ' ')..."
    needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ' | sed 's/ $//')
    case " $needed" in
        *" libglib"* | *" libgobject"* | *" libgio"*) fail "$program loads GLib: $needed" ;;
        *" libstdc++"* | *" libgcc_s"*) fail "$program loads the C++ runtime: $needed" ;;
    esac
    # Nor, where it loads the C library, the C++ runtime's names, linked in
    # or imported: the program is built without exceptions and linked as C
    # (__cxa_finalize is the C start-up files' own; a static C library
    # brings the unwinder for its own use).
    [ -n "$needed" ] || { echo "check_no_glib: $program: no GLib; loads: nothing"; continue; }
    cxx=$(printf '%s\n%s\n' "$symbols" "$dynamic" | awk '{ print $NF }' | sed 's/@.*//' |
        grep -E '^_ZS|^_ZGTt|^_ZN(St|9__gnu|10__cxxabi)|^__cxa_[^f]|^_Unwind|__gxx_personality' |
        sort -u) || true
    [ -z "$cxx" ] || fail "$program refers to the C++ runtime: $(printf '%s\n' "$cxx" | head -n 8 | tr '\n' ' ')"
    echo "check_no_glib: $program: no GLib; loads: ${needed:-nothing}"
done
