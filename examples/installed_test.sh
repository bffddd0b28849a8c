#!/usr/bin/env bash
# Installs the build in BUILD_DIR into a scratch prefix and builds the
# examples against that prefix alone, not the build tree: the C ones with
# pkg-config, the C++ one with find_package, each with the static and with
# the shared library; then runs them (the status query's against the
# build's demo status server).  This is what proves the installed
# files complete.  Usage: installed_test.sh BUILD_DIR
# The compilers and flags come from CC, CXX, CFLAGS, CXXFLAGS and LDFLAGS,
# the C++ example's toolchain file (if any) from EXAMPLES_TOOLCHAIN_FILE.
set -euo pipefail
build=$(cd "$1" && pwd)
examples=$(cd "$(dirname "$0")" && pwd)
fail() { echo "installed_test: FAIL: $*" >&2; exit 1; }

. "$examples/../scripts/lib/demo_server.sh"
work=$(mktemp -d)
demo_pid=
trap 'if [ -n "$demo_pid" ]; then kill "$demo_pid" 2>/dev/null; fi; rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" ||
    { cat "$work/install.log" >&2; fail "cmake --install failed"; }

pc=$(find "$prefix" -name statprobe.pc)
[ -n "$pc" ] || fail "no statprobe.pc installed"
export PKG_CONFIG_PATH=${pc%/statprobe.pc}
# An empty PKG_CONFIG_LIBDIR would hide the system's own pkg-config files.
if [ -z "${PKG_CONFIG_LIBDIR:-}" ]; then unset PKG_CONFIG_LIBDIR; fi
libdir=$(pkg-config --variable=libdir statprobe)
if [ ! -e "$libdir/libstatprobe.so.0" ] || [ ! -e "$libdir/libstatprobe.a" ]; then
    fail "statprobe.pc's libdir $libdir holds not both libraries"
fi

long_line=$(head -c 100000 /dev/zero | tr '\0' x)
# Runs the C example ($1) on a line of 100 000 characters.
check_c() {
    "$1" <<<"$long_line" >"$work/out" || fail "$1 failed: $(cat "$work/out")"
    printf '%s\n' "echo said: hello from echo" \
        "standard input's first line: 100001 characters" |
        cmp -s - "$work/out" || fail "$1 printed: $(cat "$work/out")"
}
# Runs the status query's example ($1) against a server that reports its
# line up, and one whose greeting is not READY (with a byte no terminal
# should get).
check_report() {
    start_demo_server "$build/tools/status_server" "$work/server.out" \
        --answer 'UP demo line:1\r\n' --lifetime 10 || fail "no demo server"
    "$1" 127.0.0.1 "$demo_port" >"$work/out" || fail "$1 failed: $(cat "$work/out")"
    wait "$demo_pid" || true
    start_demo_server "$build/tools/status_server" "$work/server.out" \
        --greeting 'BUSY\x1b[2J\r\n' --lifetime 10 || fail "no demo server"
    if "$1" 127.0.0.1 "$demo_port" >>"$work/out"; then fail "$1 succeeded on a greeting not READY"; fi
    wait "$demo_pid" || true
    demo_pid=
    printf '%s\n' "up: demo line, number 1" "greeting: not ready: BUSY?[2J" |
        cmp -s - "$work/out" || fail "$1 printed: $(cat "$work/out")"
}
# Runs the example of the query's options ($1) as check_report runs
# probe_report: the report's stage and cause, the family, and the lookup's
# and the connection's times, whatever they were.
check_options() {
    local times='family: IPv4, lookup: [0-9]+\.[0-9]{3} s, connection: [0-9]+\.[0-9]{3} s'
    start_demo_server "$build/tools/status_server" "$work/server.out" \
        --answer 'UP demo line:1\r\n' --lifetime 10 || fail "no demo server"
    "$1" 127.0.0.1 "$demo_port" >"$work/out" || fail "$1 failed: $(cat "$work/out")"
    wait "$demo_pid" || true
    start_demo_server "$build/tools/status_server" "$work/server.out" \
        --greeting 'BUSY\x1b[2J\r\n' --lifetime 10 || fail "no demo server"
    if "$1" 127.0.0.1 "$demo_port" >>"$work/out"; then fail "$1 succeeded on a greeting not READY"; fi
    wait "$demo_pid" || true
    demo_pid=
    printf '%s\n' "stage: answer, cause: up: demo line, number 1" "$times" \
        "stage: greeting, cause: not ready: BUSY[?]\[2J" "$times" >"$work/expected"
    [ "$(wc -l <"$work/out")" -eq 4 ] && paste -d '\n' "$work/expected" "$work/out" |
        while IFS= read -r pattern && IFS= read -r line; do
            [[ $line =~ ^$pattern$ ]] || exit 1
        done || fail "$1 printed: $(cat "$work/out")"
}
# Runs the C++ example ($1).
check_cxx() {
    "$1" '/bin/echo one  two' >"$work/out" || fail "$1 failed: $(cat "$work/out")"
    printf '%s\n' "1: one two" "127.1 port 7150 is 127.0.0.1:7150" |
        cmp -s - "$work/out" || fail "$1 printed: $(cat "$work/out")"
}
# Whether program $1 loads the installed shared library (statprobe.pc names
# its libdir from its own place, with "..", where a CMake package or the
# loader may spell the same directory otherwise).
loads_installed() {
    local loaded
    loaded=$(ldd "$1" | awk '$1 == "libstatprobe.so.0" && $2 == "=>" { print $3 }')
    [ -n "$loaded" ] && [ "$(realpath "$loaded")" = "$(realpath "$libdir/libstatprobe.so.0")" ]
}

cc=${CC:-cc}
read -ra cflags <<<"${CFLAGS:-} ${LDFLAGS:-}"
# shellcheck disable=SC2046  # pkg-config's flags are words
"$cc" "${cflags[@]}" -Wall -Wextra -Werror "$examples/echo_lines.c" -o "$work/echo_lines_shared" \
    $(pkg-config --cflags --libs statprobe) -Wl,-rpath,"$libdir"
loads_installed "$work/echo_lines_shared" || fail "the C example loads no $libdir/libstatprobe.so.0"
check_c "$work/echo_lines_shared"
# shellcheck disable=SC2046
"$cc" "${cflags[@]}" -Wall -Wextra -Werror "$examples/probe_report.c" -o "$work/probe_report_shared" \
    $(pkg-config --cflags --libs statprobe) -Wl,-rpath,"$libdir"
loads_installed "$work/probe_report_shared" || fail "probe_report loads no $libdir/libstatprobe.so.0"
check_report "$work/probe_report_shared"
# shellcheck disable=SC2046
"$cc" "${cflags[@]}" -Wall -Wextra -Werror "$examples/probe_options.c" -o "$work/probe_options_shared" \
    $(pkg-config --cflags --libs statprobe) -Wl,-rpath,"$libdir"
loads_installed "$work/probe_options_shared" || fail "probe_options loads no $libdir/libstatprobe.so.0"
check_options "$work/probe_options_shared"

# shellcheck disable=SC2046
"$cc" "${cflags[@]}" -Wall -Wextra -Werror -static "$examples/echo_lines.c" -o "$work/echo_lines_static" \
    $(pkg-config --static --cflags --libs statprobe) 2>"$work/cc.log" ||
    { cat "$work/cc.log" >&2; fail "the static C example does not link"; }
if readelf -d "$work/echo_lines_static" | grep NEEDED >/dev/null; then
    fail "the static C example needs shared libraries"
fi
check_c "$work/echo_lines_static"
# shellcheck disable=SC2046
"$cc" "${cflags[@]}" -Wall -Wextra -Werror -static "$examples/probe_report.c" -o "$work/probe_report_static" \
    $(pkg-config --static --cflags --libs statprobe) 2>"$work/cc.log" ||
    { cat "$work/cc.log" >&2; fail "the static status query example does not link"; }
check_report "$work/probe_report_static"
# shellcheck disable=SC2046
"$cc" "${cflags[@]}" -Wall -Wextra -Werror -static "$examples/probe_options.c" -o "$work/probe_options_static" \
    $(pkg-config --static --cflags --libs statprobe) 2>"$work/cc.log" ||
    { cat "$work/cc.log" >&2; fail "the static example of the query's options does not link"; }
check_options "$work/probe_options_static"

for link in shared static; do
    dir=$work/cxx-$link
    static=OFF
    if [ $link = static ]; then static=ON; fi
    if ! cmake -S "$examples" -B "$dir" -DCMAKE_PREFIX_PATH="$prefix" \
            -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON -DLINK_STATIC=$static \
            ${EXAMPLES_TOOLCHAIN_FILE:+-DCMAKE_TOOLCHAIN_FILE="$EXAMPLES_TOOLCHAIN_FILE"} \
            >"$work/cmake.log" 2>&1 ||
       ! cmake --build "$dir" >>"$work/cmake.log" 2>&1; then
        cat "$work/cmake.log" >&2
        fail "the C++ example ($link) does not build"
    fi
    if [ $link = shared ]; then
        loads_installed "$dir/list_lines" || fail "the C++ example loads no $libdir/libstatprobe.so.0"
    elif ldd "$dir/list_lines" | grep libstatprobe >/dev/null; then
        fail "the static C++ example loads libstatprobe"
    fi
    check_cxx "$dir/list_lines"
done
# Every call the installed shared library exports has its page.
for name in $(nm -D --defined-only "$libdir/libstatprobe.so.0" | awk '$2 == "T" { sub(/@.*/, "", $3); print $3 }'); do
    man -M "$prefix/share/man" -w 3 "$name" >/dev/null 2>&1 ||
        fail "man 3 $name finds no installed page"
done
echo "installed_test: the examples build and run against $prefix, static and shared"
