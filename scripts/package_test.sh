#!/usr/bin/env bash
# Builds the Debian packages from a copy of this checkout (its tracked and
# untracked, not ignored, files) in a scratch directory under ${TMPDIR:-/tmp},
# so that the checkout stays as it is, and checks what only the built
# packages and an installed system show: lintian's verdict on the source
# and binary packages, an apt-get install, statprobe from PATH against the
# demo status server, a C program built against the installed -dev package
# with pkg-config and a C++ one with the CMake package, every installed
# manual page under each of its names, and a purge that leaves nothing
# behind. The packages' fields, files and dependencies are debian/'s and
# debhelper's business, not this script's, but for one: statprobe calls
# nothing of GLib, so its package must not depend on it.
#
# Runs as root, installs into this machine, and leaves it as it found it,
# also when a check fails. With KEEP=DIR the built packages are copied to
# DIR as well.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/demo_server.sh
. scripts/lib/checkout_copy.sh
checkout=$(pwd)

fail() { echo "package_test: FAIL: $*" >&2; exit 1; }
note() { echo "package_test: $*"; }

[ "$(id -u)" = 0 ] || fail "must run as root: it installs the packages"
if ! git -C "$checkout" rev-parse --git-dir >/dev/null 2>&1; then
    fail "needs git and a git checkout: the package is built from its files"
fi
exec </dev/null
export DEBIAN_FRONTEND=noninteractive
apt_options=(-y -q -o DPkg::Lock::Timeout=120)
install_options=(--no-install-recommends --no-remove)
apt_log=/dev/null
apt() {  # apt-get with its chatter in a log, shown when it fails
    apt-get "$@" >"$apt_log" 2>&1 || { cat "$apt_log" >&2; return 1; }
}

packages=(statprobe libstatprobe0 libstatprobe-dev prometheus-statprobe-exporter)
maintainer=$(sed -n 's/^Maintainer: //p' debian/control)
version=$(dpkg-parsechangelog -S Version)
arch=$(dpkg --print-architecture)

dpkg_status() {  # dpkg's status of package $1, empty when it never heard of it
    dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null || true
}
is_on_machine() { [ -n "$(dpkg_status "$1")" ] && [ "$(dpkg_status "$1")" != not-installed ]; }

# Packages of ours still installed are what an interrupted run of this test
# left behind (the session ended under it): take them away first. Refuse to
# touch any that someone else put on this machine.
ours=()
for p in "${packages[@]}"; do
    if is_on_machine "$p" &&
       [ "$(dpkg-query -W -f='${Maintainer}' "$p" 2>/dev/null || true)" = "$maintainer" ]; then
        ours+=("$p")
    fi
done
if [ ${#ours[@]} -gt 0 ]; then
    note "removing the packages an interrupted run left installed: ${ours[*]}"
    apt-get purge -y -q "${ours[@]}" >/dev/null
fi
for p in "${packages[@]}"; do
    if is_on_machine "$p"; then
        fail "a $p package is already on this machine (dpkg status:" \
             "$(dpkg_status "$p")); remove it first, this test will not touch it"
    fi
done
if found=$(command -v statprobe); then
    fail "statprobe is already installed at $found; remove it first," \
         "this test will not touch it"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/package_test.XXXXXX")
chmod 755 "$work"          # apt's unprivileged _apt user reads the .deb files here
apt_log=$work/apt.log
demo_pid=
installed=
cleanup() {
    status=$?
    if [ -n "${demo_pid:-}" ]; then kill "$demo_pid" 2>/dev/null || true; fi
    if [ -n "${exporter_pid:-}" ]; then kill "$exporter_pid" 2>/dev/null || true; fi
    if [ -n "$installed" ]; then
        local left=()
        for p in "${packages[@]}"; do is_on_machine "$p" && left+=("$p"); done
        if [ ${#left[@]} -gt 0 ]; then
            note "removing the packages"
            apt purge "${apt_options[@]}" "${left[@]}" ||
                { echo "package_test: could not remove ${left[*]}" >&2; status=1; }
        fi
    fi
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# The source tree as git sees it, changes not yet committed included;
# dpkg-buildpackage writes the packages next to it, in $work.
src=$work/statprobe-$version
mkdir "$src"
copy_checkout "$checkout" "$src"

# The package build runs no tests and needs none of the test command's
# packages: the nocheck build option and profile (debian/control).
start=$(date +%s.%N)
(cd "$src" && DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS:-}" \
    nice -n 10 dpkg-buildpackage -us -uc -Pnocheck -J"${JOBS:-2}") >"$work/build.log" 2>&1 ||
    { tail -n 40 "$work/build.log" >&2; fail "dpkg-buildpackage failed (the log's end above)"; }
note "dpkg-buildpackage (source and binaries): $(awk -v s="$start" -v e="$(date +%s.%N)" \
    'BEGIN { printf "%.1f s", e - s }') wall"
changes=$work/statprobe_${version}_${arch}.changes
debs=()
for p in "${packages[@]}"; do
    deb=$work/${p}_${version}_${arch}.deb
    [ -f "$deb" ] || fail "dpkg-buildpackage made no ${deb##*/}"
    chmod 644 "$deb"
    debs+=("$deb")
done
note "built: $(cd "$work" && echo *.deb)"
depends=$(dpkg-deb -f "${debs[0]}" Depends)
case $depends in
    *glib*) fail "the statprobe package depends on GLib: $depends" ;;
esac
note "statprobe depends on: $depends"
if [ -n "${KEEP:-}" ]; then
    mkdir -p "$KEEP"
    cp "$work"/*.deb "$work"/*.changes "$work"/*.dsc "$work"/*.tar.* "$KEEP"/
fi

# Debian's own checks, pedantic ones included, on the source and the binary
# packages: nothing to report but what an override explains.
lintian --pedantic "$changes" >"$work/lintian" 2>&1 || true
grep -v '^running with root privileges is not recommended!$' "$work/lintian" >"$work/lintian.tags" || true
if [ -s "$work/lintian.tags" ]; then
    cat "$work/lintian.tags" >&2
    fail "lintian --pedantic reports the above"
fi
note "lintian --pedantic: nothing to report"

# Every path the packages ship (directories aside), from the packages themselves.
for deb in "${debs[@]}"; do
    dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./|/|'
done | sort -u >"$work/paths"
while read -r path; do
    if [ -e "$path" ] || [ -L "$path" ]; then
        fail "$path already exists; this test will not touch it"
    fi
done <"$work/paths"

# Install. Everything they depend on must be on the machine already: apt may
# plan nothing but these packages, so it has nothing to download. (apt-get's
# --no-download refuses local .deb files, hence the plan is checked first.)
apt-get install -s "${apt_options[@]}" "${install_options[@]}" "${debs[@]}" >"$work/plan" ||
    { cat "$work/plan" >&2; fail "apt-get cannot install the packages"; }
if grep -E '^(Inst|Conf|Remv|Purg) ' "$work/plan" |
        grep -Ev '^(Inst|Conf) (statprobe|libstatprobe0|libstatprobe-dev|prometheus-statprobe-exporter) '; then
    fail "apt-get would change other packages too (above): install what" \
         "the packages depend on first"
fi
installed=yes
apt install "${apt_options[@]}" "${install_options[@]}" "${debs[@]}" ||
    fail "apt-get install failed"
note "installed with apt-get"
for p in "${packages[@]}"; do
    [ "$(dpkg_status "$p")" = installed ] || fail "dpkg status of $p after install: $(dpkg_status "$p")"
done
[ "$(command -v statprobe)" = /usr/bin/statprobe ] ||
    fail "statprobe on PATH is '$(command -v statprobe)', not /usr/bin/statprobe"

# A dpkg path-exclude (as in slimmed container images) may keep a file off
# the disk even though the package holds it.
excluded_by_dpkg() {  # prints the rule that keeps path $1 off the disk
    local rule='' line kind pattern
    while read -r line; do
        kind=${line%%=*}
        pattern=${line#*=}
        # shellcheck disable=SC2053  # the pattern is a glob on purpose
        if [[ $1 == $pattern ]]; then
            if [ "$kind" = path-exclude ]; then rule=$line; else rule=; fi
        fi
    done < <(cat /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d/* 2>/dev/null |
             sed -n 's/^[[:space:]]*\(path-\(exclude\|include\)\)[[:space:]=]\+/\1=/p')
    [ -n "$rule" ] && echo "$rule"
}
while read -r path; do
    if [ -e "$path" ]; then continue; fi
    rule=$(excluded_by_dpkg "$path") ||
        fail "$path is in a package but was not installed"
    note "$path is in a package but dpkg's configuration ($rule) kept it" \
         "off the disk"
done <"$work/paths"

# The installed binary, from PATH, against the demo server (built with the
# packages).
status_server=$(find "$src" -path '*/tools/status_server' -type f -perm -u+x | head -n 1)
[ -n "$status_server" ] || fail "the package build made no tools/status_server"
start_demo_server "$status_server" "$work/server.out" --answer 'UP demo line:1\r\n' \
    --connections 1 --lifetime 30 || fail "the demo server did not start"
port=$demo_port
status=0
timeout 60 statprobe 127.0.0.1 "$port" >"$work/out" 2>"$work/err" || status=$?
note "statprobe 127.0.0.1 $port: exit status $status, output '$(cat "$work/out")'"
[ "$status" = 0 ] || fail "exit status $status, not 0"
[ "$(cat "$work/out")" = "demo line" ] || fail "output is not 'demo line'"
[ ! -s "$work/err" ] || fail "messages on standard error: $(cat "$work/err")"
wait "$demo_pid" || fail "the demo server failed"
demo_pid=
grep -qx 'received: STAT\\nQUIT' "$work/server.out" ||
    fail "the server received: $(sed -n 's/^received: //p' "$work/server.out")"

# The installed exporter, from PATH, probing the demo server through HTTP:
# on a loopback port of its choosing, which it logs.
start_demo_server "$status_server" "$work/server.out" --answer 'UP demo line:4\r\n' \
    --connections 1 --lifetime 30 || fail "the demo server did not start"
statprobe-exporter --web.listen-address=127.0.0.1:0 2>"$work/exporter.log" &
exporter_pid=$!
exporter_port=
for _ in $(seq 100); do
    exporter_port=$(sed -n 's/.*msg="listening".*address=127\.0\.0\.1:\([0-9]*\).*/\1/p' \
        "$work/exporter.log")
    [ -n "$exporter_port" ] && break
    kill -0 "$exporter_pid" 2>/dev/null || break
    sleep 0.05
done
[ -n "$exporter_port" ] || fail "statprobe-exporter did not start: $(cat "$work/exporter.log")"
exec 3<>"/dev/tcp/127.0.0.1/$exporter_port"
printf 'GET /probe?target=127.0.0.1:%s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' "$demo_port" >&3
timeout 30 cat <&3 >"$work/probe.out" || true
exec 3<&-
kill -TERM "$exporter_pid"
status=0
wait "$exporter_pid" || status=$?
[ "$status" = 0 ] || fail "statprobe-exporter ended with status $status after SIGTERM"
wait "$demo_pid" || fail "the demo server failed"
demo_pid=
grep -qx 'statprobe_line_info{name="demo line"} 1' <(tr -d '\r' <"$work/probe.out") ||
    fail "the exporter's probe answered: $(cat "$work/probe.out")"
grep -qx 'received: STAT\\nQUIT' "$work/server.out" ||
    fail "the server received from the exporter: $(sed -n 's/^received: //p' "$work/server.out")"
note "statprobe-exporter probes the demo server through HTTP"

# The installed unit as systemd reads it: its directives, its command and
# its manual page.  A root without systemd (a bare chroot) cannot judge it.
unit=$(dpkg -L prometheus-statprobe-exporter | grep '/prometheus-statprobe-exporter\.service$' | head -n 1)
[ -n "$unit" ] || fail "the exporter's package installs no unit"
if command -v systemd-analyze >/dev/null; then
    systemd-analyze verify "$unit" >"$work/unit.err" 2>&1 ||
        fail "systemd-analyze verify $unit: $(cat "$work/unit.err")"
    [ ! -s "$work/unit.err" ] || fail "systemd-analyze verify $unit warns: $(cat "$work/unit.err")"
    note "systemd-analyze verifies the installed unit"
else
    note "the installed unit not verified: no systemd-analyze here"
fi

status=0
statprobe >"$work/out" 2>"$work/err" || status=$?
if ! { [ "$status" = 1 ] && [ ! -s "$work/out" ] &&
       [ "$(cat "$work/err")" = "usage: statprobe HOST PORT" ]; }; then
    fail "without arguments: exit status $status, output '$(cat "$work/out")'," \
         "messages '$(cat "$work/err")'"
fi

# Building against the installed -dev package, as a user would.
libdir=$(pkg-config --variable=libdir statprobe)
loads_installed() {  # whether program $1 loads the installed libstatprobe.so.0
    local loaded
    loaded=$(ldd "$1" | awk '$1 == "libstatprobe.so.0" && $2 == "=>" { print $3 }')
    [ -n "$loaded" ] && [ "$(realpath "$loaded")" = "$(realpath "$libdir/libstatprobe.so.0")" ]
}

# Every installed header, all at once, compiles as C on its own.
mapfile -t headers < <(dpkg -L libstatprobe-dev | grep '^/usr/include/.*\.h$' | sort)
[ ${#headers[@]} -gt 0 ] || fail "libstatprobe-dev installs no header"
for h in "${headers[@]}"; do echo "#include <${h#/usr/include/}>"; done >"$work/headers.c"
echo 'int main(void) { return 0; }' >>"$work/headers.c"
# shellcheck disable=SC2046  # pkg-config's flags are words
cc -std=c99 -Wall -Wextra -Werror "$work/headers.c" -o "$work/headers" \
    $(pkg-config --cflags --libs statprobe) || fail "the installed headers do not compile as C"

# A C program with pkg-config alone, loading the installed shared library.
# shellcheck disable=SC2046
cc -Wall -Wextra -Werror examples/echo_lines.c -o "$work/echo_lines" \
    $(pkg-config --cflags --libs statprobe) || fail "the C example does not build"
loads_installed "$work/echo_lines" || fail "the C example loads no $libdir/libstatprobe.so.0"
"$work/echo_lines" <<<"a line" >"$work/out" || fail "the C example failed: $(cat "$work/out")"
printf '%s\n' "echo said: hello from echo" "standard input's first line: 7 characters" |
    cmp -s - "$work/out" || fail "the C example printed: $(cat "$work/out")"
# shellcheck disable=SC2046
cc -Wall -Wextra -Werror examples/probe_report.c -o "$work/probe_report" \
    $(pkg-config --cflags --libs statprobe) || fail "the status query example does not build"
loads_installed "$work/probe_report" || fail "probe_report loads no $libdir/libstatprobe.so.0"
start_demo_server "$status_server" "$work/server.out" --answer 'UP demo line:7\r\n' \
    --connections 1 --lifetime 30 || fail "the demo server did not start"
"$work/probe_report" 127.0.0.1 "$demo_port" >"$work/out" ||
    fail "probe_report failed: $(cat "$work/out")"
wait "$demo_pid" || fail "the demo server failed"
demo_pid=
[ "$(cat "$work/out")" = "up: demo line, number 7" ] || fail "probe_report printed: $(cat "$work/out")"
# The query with its options, under a limit of 2.5 s: the report, the
# family and the lookup's and the connection's times.
# shellcheck disable=SC2046
cc -Wall -Wextra -Werror examples/probe_options.c -o "$work/probe_options" \
    $(pkg-config --cflags --libs statprobe) || fail "the options example does not build"
loads_installed "$work/probe_options" || fail "probe_options loads no $libdir/libstatprobe.so.0"
start_demo_server "$status_server" "$work/server.out" --answer 'UP demo line:7\r\n' \
    --connections 1 --lifetime 30 || fail "the demo server did not start"
"$work/probe_options" 127.0.0.1 "$demo_port" >"$work/out" ||
    fail "probe_options failed: $(cat "$work/out")"
wait "$demo_pid" || fail "the demo server failed"
demo_pid=
if ! grep -qx 'stage: answer, cause: up: demo line, number 7' "$work/out" ||
   ! grep -Eqx 'family: IPv4, lookup: [0-9]+\.[0-9]{3} s, connection: [0-9]+\.[0-9]{3} s' "$work/out"; then
    fail "probe_options printed: $(cat "$work/out")"
fi
note "the C examples build against the installed library with pkg-config and runs"

# A C++ program with the installed CMake package, found by find_package in
# the system's own search path, against the shared and the static library.
for link in shared static; do
    dir=$work/cxx-$link
    static=OFF
    if [ $link = static ]; then static=ON; fi
    if ! cmake -S examples -B "$dir" -DLINK_STATIC=$static \
            -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON >"$work/cmake.log" 2>&1 ||
       ! cmake --build "$dir" >>"$work/cmake.log" 2>&1; then
        cat "$work/cmake.log" >&2
        fail "the C++ example ($link) does not build against the CMake package"
    fi
    if [ $link = shared ]; then
        loads_installed "$dir/list_lines" || fail "the C++ example loads no $libdir/libstatprobe.so.0"
    elif ldd "$dir/list_lines" | grep libstatprobe >/dev/null; then
        fail "the C++ example on the static library loads libstatprobe"
    fi
    "$dir/list_lines" '/bin/echo one  two' >"$work/out" ||
        fail "the C++ example ($link) failed: $(cat "$work/out")"
    printf '%s\n' "1: one two" "127.1 port 7150 is 127.0.0.1:7150" |
        cmp -s - "$work/out" || fail "the C++ example ($link) printed: $(cat "$work/out")"
done
note "a C++ program builds against the installed CMake package, shared and static, and runs"

# Every installed manual page, under each name it is installed as (a second
# name is a link to its page): man finds it, renders it without a warning,
# and the page's NAME line holds that name.
pages=0
while read -r path; do
    case $path in /usr/share/man/man*/*) ;; *) continue ;; esac
    if [ ! -e "$path" ]; then
        note "$path not checked: in its package but not on the disk"
        continue
    fi
    file=${path##*/}
    file=${file%.gz}
    name=${file%.*}
    section=${file##*.}
    [ "$(realpath "$(man -w "$section" "$name")")" = "$(realpath "$path")" ] ||
        fail "man -w $section $name finds '$(man -w "$section" "$name")', not $path"
    LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -P cat "$section" "$name" >"$work/man" 2>"$work/man.err" ||
        fail "man $section $name failed: $(cat "$work/man.err")"
    [ ! -s "$work/man.err" ] || fail "man $section $name warns: $(cat "$work/man.err")"
    # The NAME paragraph, which a page of several calls wraps over lines.
    sed -n '/^NAME/,/^$/{/^NAME/d;p}' "$work/man" | tr '\n' ' ' |
        grep -Eq "(^|[ ,])$name([ ,]|$)" ||
        fail "man $section $name renders a page whose NAME line does not hold $name"
    pages=$((pages + 1))
done <"$work/paths"
[ "$pages" -gt 0 ] || fail "no manual page was checked"
note "man renders each of the $pages installed page names"

# Remove them again, and check that nothing stays behind.
apt purge "${apt_options[@]}" "${packages[@]}" || fail "apt-get purge failed"
installed=
for p in "${packages[@]}"; do
    ! is_on_machine "$p" || fail "dpkg status of $p after purge: $(dpkg_status "$p")"
done
while read -r path; do
    if [ -e "$path" ] || [ -L "$path" ]; then fail "$path is still there after purge"; fi
done <"$work/paths"
for p in "${packages[@]}"; do
    [ ! -e "/usr/share/doc/$p" ] || fail "/usr/share/doc/$p is still there after purge"
done
note "passed"
