#!/usr/bin/env bash
# Builds the three Debian packages (statprobe, libstatprobe0,
# libstatprobe-dev) in DIR (default: build-deb, configured here as the
# packages are built: statprobe with GLib static and the C library shared,
# installed under /usr), checks their contents, dependencies and lintian's
# verdict, installs them with apt-get, probes the demo status server with the
# installed statprobe, builds and runs a C program against the installed
# library with pkg-config, checks the manual pages, and removes the packages
# again. Runs as root, installs into this machine, and leaves it as it found
# it, also when a check fails.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-deb}

fail() { echo "package_test: FAIL: $*" >&2; exit 1; }
note() { echo "package_test: $*"; }

[ "$(id -u)" = 0 ] || fail "must run as root: it installs the packages"
exec </dev/null
export DEBIAN_FRONTEND=noninteractive
apt_options=(-y -q -o DPkg::Lock::Timeout=120)
install_options=(--no-install-recommends --no-remove)
apt_log=/dev/null
apt() {  # apt-get with its chatter in a log, shown when it fails
    apt-get "$@" >"$apt_log" 2>&1 || { cat "$apt_log" >&2; return 1; }
}

packages=(statprobe libstatprobe0 libstatprobe-dev)
maintainer="statprobe developers <statprobe-dev@statprobe.invalid>"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=/usr/lib/$multiarch
# Paths that the packages ship; whoever owns them now, this test does not.
owned_paths=(/usr/bin/statprobe /usr/share/man/man1/statprobe.1.gz
             /usr/share/doc/statprobe/README.md.gz
             /usr/share/doc/statprobe/copyright /usr/share/doc/statprobe/changelog.gz
             "$libdir/libstatprobe.so.0" "$libdir/libstatprobe.so.0.1.0"
             /usr/share/doc/libstatprobe0/copyright /usr/share/doc/libstatprobe0/changelog.gz
             "$libdir/libstatprobe.so" "$libdir/libstatprobe.a"
             "$libdir/pkgconfig/statprobe.pc" "$libdir/cmake/statprobe"
             /usr/include/statprobe
             /usr/share/man/man3/fetch_line_timed.3.gz
             /usr/share/man/man3/fetch_line_timed_grow.3.gz
             /usr/share/man/man3/make_inet_address.3.gz
             /usr/share/man/man3/query_line_status.3.gz
             /usr/share/man/man3/spawn_pipe.3.gz /usr/share/man/man3/spawn_pipe_as.3.gz
             /usr/share/doc/libstatprobe-dev/copyright
             /usr/share/doc/libstatprobe-dev/changelog.gz)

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
for path in "${owned_paths[@]}"; do
    [ ! -e "$path" ] || fail "$path already exists; this test will not touch it"
done

work=$(mktemp -d)
chmod 755 "$work"          # apt's unprivileged _apt user reads the .deb files here
apt_log=$work/apt.log
server=
installed=
cleanup() {
    status=$?
    if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; fi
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

# Build and package, as the packages are built: statprobe linked with the
# shared C library, so that its security updates reach it.
bash scripts/build.sh "$dir" -DSTATPROBE_LINK=static-glib -DCMAKE_INSTALL_PREFIX=/usr \
    -DSTATPROBE_BUILD_TESTS=OFF -DSTATPROBE_BUILD_BENCH=OFF
rm -f "$dir"/*.deb
(cd "$dir" && cpack -G DEB) >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack -G DEB failed"; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$dir/CMakeCache.txt")
arch=$(dpkg --print-architecture)
debs=()
for p in "${packages[@]}"; do
    name=${p}_${version}_${arch}.deb
    [ -f "$dir/$name" ] || fail "cpack made no $name in $dir"
    cp "$dir/$name" "$work/$name"
    chmod 644 "$work/$name"
    debs+=("$work/$name")
done
[ "$(find "$dir" -maxdepth 1 -name '*.deb' | wc -l)" = 3 ] ||
    fail "cpack made other packages too: $(ls "$dir"/*.deb)"
note "built ${debs[*]##*/} in $dir"
deb_of() { echo "$work/${1}_${version}_${arch}.deb"; }

# The control fields.
field() { dpkg-deb -f "$(deb_of "$1")" "$2"; }
for p in "${packages[@]}"; do
    dpkg-deb -I "$(deb_of "$p")"
    [ "$(field "$p" Package)" = "$p" ] || fail "Package of $p is '$(field "$p" Package)'"
    [ "$(field "$p" Version)" = "$version" ] || fail "Version of $p is '$(field "$p" Version)'"
    [ "$(field "$p" Architecture)" = "$arch" ] ||
        fail "Architecture of $p is '$(field "$p" Architecture)'"
    [ "$(field "$p" Priority)" = optional ] || fail "Priority of $p is '$(field "$p" Priority)'"
    [ "$(field "$p" Maintainer)" = "$maintainer" ] || fail "Maintainer of $p"
done
[ "$(field statprobe Section)" = net ] || fail "Section of statprobe"
[ "$(field libstatprobe0 Section)" = libs ] || fail "Section of libstatprobe0"
[ "$(field libstatprobe-dev Section)" = libdevel ] || fail "Section of libstatprobe-dev"
[ "$(field libstatprobe-dev Depends)" = "libstatprobe0 (= $version), libglib2.0-dev" ] ||
    fail "libstatprobe-dev depends on '$(field libstatprobe-dev Depends)'"
dpkg-deb --ctrl-tarfile "$(deb_of libstatprobe0)" | tar -xO ./shlibs >"$work/shlibs"
[ "$(cat "$work/shlibs")" = "libstatprobe 0 libstatprobe0 (>= $version)" ] ||
    fail "libstatprobe0's shlibs: $(cat "$work/shlibs")"
dpkg-deb --ctrl-tarfile "$(deb_of libstatprobe0)" | tar -xO ./triggers >"$work/triggers"
[ "$(cat "$work/triggers")" = "activate-noawait ldconfig" ] ||
    fail "libstatprobe0's triggers: $(cat "$work/triggers")"

# The files, each package exactly its own, owned by root.
expect_files() {  # expect_files PACKAGE 'MODE PATH[ -> TARGET]'...
    local p=$1
    shift
    dpkg-deb -c "$(deb_of "$p")" | grep -v '/$' |
        awk '{ $2 = $3 = $4 = $5 = ""; print }' | tr -s ' ' | sort >"$work/$p.contents"
    dpkg-deb -c "$(deb_of "$p")" | awk '$2 != "root/root" { exit 1 }' ||
        fail "$p holds files not owned by root"
    printf '%s\n' "$@" | sed 's| /| ./|' | sort >"$work/$p.expected"
    diff -u "$work/$p.expected" "$work/$p.contents" ||
        fail "$p holds other files than expected (diff above)"
}
doc_files() { echo "-rw-r--r-- /usr/share/doc/$1/copyright"; echo "-rw-r--r-- /usr/share/doc/$1/changelog.gz"; }
mapfile -t docs < <(doc_files statprobe)
expect_files statprobe "-rwxr-xr-x /usr/bin/statprobe" \
    "-rw-r--r-- /usr/share/man/man1/statprobe.1.gz" \
    "-rw-r--r-- /usr/share/doc/statprobe/README.md.gz" "${docs[@]}"
mapfile -t docs < <(doc_files libstatprobe0)
expect_files libstatprobe0 "-rw-r--r-- $libdir/libstatprobe.so.$version" \
    "lrwxrwxrwx $libdir/libstatprobe.so.0 -> libstatprobe.so.$version" "${docs[@]}"
mapfile -t docs < <(doc_files libstatprobe-dev)
dev_files=("lrwxrwxrwx $libdir/libstatprobe.so -> libstatprobe.so.0"
           "-rw-r--r-- $libdir/libstatprobe.a"
           "-rw-r--r-- $libdir/pkgconfig/statprobe.pc")
for f in statprobeConfig statprobeConfigVersion statprobeTargets statprobeTargets-release \
         statprobeTargets-relwithdebinfo; do
    if dpkg-deb -c "$(deb_of libstatprobe-dev)" | grep -F "/cmake/statprobe/$f.cmake" >/dev/null; then
        dev_files+=("-rw-r--r-- $libdir/cmake/statprobe/$f.cmake")
    fi
done
for h in inet_address line_input spawn_pipe status_query; do
    dev_files+=("-rw-r--r-- /usr/include/statprobe/$h.h")
done
for page in fetch_line_timed make_inet_address query_line_status spawn_pipe; do
    dev_files+=("-rw-r--r-- /usr/share/man/man3/$page.3.gz")
done
dev_files+=("lrwxrwxrwx /usr/share/man/man3/fetch_line_timed_grow.3.gz -> fetch_line_timed.3.gz"
            "lrwxrwxrwx /usr/share/man/man3/spawn_pipe_as.3.gz -> spawn_pipe.3.gz")
expect_files libstatprobe-dev "${dev_files[@]}" "${docs[@]}"
if ! grep -F statprobeConfig.cmake "$work/libstatprobe-dev.contents" >/dev/null ||
   ! grep -F statprobeConfigVersion.cmake "$work/libstatprobe-dev.contents" >/dev/null; then
    fail "libstatprobe-dev holds no CMake package with its version file"
fi
dpkg-deb --fsys-tarfile "$(deb_of statprobe)" | tar -xO ./usr/share/man/man1/statprobe.1.gz |
    gzip -dc | cmp -s - man/statprobe.1 || fail "the packaged manual page differs from man/statprobe.1"

# The dependencies: exactly the packages that ship the shared libraries the
# packaged binary needs.
owner_of() {  # the package that ships the shared library at path $1
    { dpkg -S "*/$(basename "$(dirname "$1")")/$(basename "$1")" 2>/dev/null ||
        true; } | sed 's/: .*//; s/, /\n/g' | sed 's/:.*//' | sort -u
}
words() { printf '%s' "$1" | tr '\n' ' '; }
check_depends() {  # check_depends PACKAGE PATH: Depends follows the NEEDED of PATH
    local p=$1 file=$work/$1.binary needed depends expected='' lib path owner
    dpkg-deb --fsys-tarfile "$(deb_of "$p")" | tar -xO ".$2" >"$file"
    needed=$(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    depends=$(field "$p" Depends | tr ',' '\n' | sed 's/(.*)//; s/ //g' | sed '/^$/d' | sort -u)
    for lib in $needed; do
        path=$(ldd "$file" | awk -v so="$lib" '$1 == so && $2 == "=>" {print $3}')
        [ -n "$path" ] || fail "the loader finds no $lib, which $2 needs"
        owner=$(owner_of "$path")
        [ -n "$owner" ] || fail "no installed package ships $lib, which $2 needs"
        expected+="$owner"$'\n'
    done
    expected=$(printf '%s' "$expected" | sed '/^$/d' | sort -u)
    note "$2 needs: $(words "$needed"); $p depends on: $(field "$p" Depends)"
    [ "$depends" = "$expected" ] ||
        fail "$p depends on '$(words "$depends")' but $2 needs '$(words "$expected")'"
}
check_depends statprobe /usr/bin/statprobe
check_depends libstatprobe0 "$libdir/libstatprobe.so.$version"
# The packaged statprobe loads the C library, never a library of its own.
needed=$(readelf -d "$work/statprobe.binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
case " $(words "$needed")" in
    *" libc.so."*) ;;
    *) fail "the packaged statprobe does not load the shared C library" ;;
esac
case " $(words "$needed")" in
    *libstatprobe* | *libstdc++* | *libgcc_s*) fail "the packaged statprobe needs $needed" ;;
esac

# Debian's own checks: no error and no warning.
lintian --pedantic "${debs[@]}" >"$work/lintian" 2>&1 || true
cat "$work/lintian"
if grep -E '^[EW]: ' "$work/lintian" >/dev/null; then
    fail "lintian reports errors or warnings (above)"
fi
note "lintian: no error and no warning"

# Install. Everything they depend on must be on the machine already: apt may
# plan nothing but these packages, so it has nothing to download. (apt-get's
# --no-download refuses local .deb files, hence the plan is checked first.)
apt-get install -s "${apt_options[@]}" "${install_options[@]}" "${debs[@]}" >"$work/plan" ||
    { cat "$work/plan" >&2; fail "apt-get cannot install the packages"; }
if grep -E '^(Inst|Conf|Remv|Purg) ' "$work/plan" |
        grep -Ev '^(Inst|Conf) (statprobe|libstatprobe0|libstatprobe-dev) '; then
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
for path in "${owned_paths[@]}"; do
    if [ -e "$path" ]; then continue; fi
    rule=$(excluded_by_dpkg "$path") ||
        fail "$path is in a package but was not installed"
    note "$path is in a package but dpkg's configuration ($rule) kept it" \
         "off the disk"
done

# The installed binary, from PATH, against the demo server.
"$dir/tools/status_server" --answer 'UP demo line:1\r\n' --connections 1 \
    --lifetime 30 >"$work/server.out" &
server=$!
for _ in $(seq 100); do grep -q '^port ' "$work/server.out" && break; sleep 0.05; done
port=$(awk '/^port /{print $2; exit}' "$work/server.out")
[ -n "$port" ] || fail "the demo server did not start"
status=0
timeout 60 statprobe 127.0.0.1 "$port" >"$work/out" 2>"$work/err" || status=$?
note "statprobe 127.0.0.1 $port: exit status $status, output '$(cat "$work/out")'"
[ "$status" = 0 ] || fail "exit status $status, not 0"
[ "$(cat "$work/out")" = "demo line" ] || fail "output is not 'demo line'"
[ ! -s "$work/err" ] || fail "messages on standard error: $(cat "$work/err")"
wait "$server" || fail "the demo server failed"
server=
grep -qx 'received: STAT\\nQUIT' "$work/server.out" ||
    fail "the server received: $(sed -n 's/^received: //p' "$work/server.out")"

status=0
statprobe >"$work/out" 2>"$work/err" || status=$?
if ! { [ "$status" = 1 ] && [ ! -s "$work/out" ] &&
       [ "$(cat "$work/err")" = "usage: statprobe HOST PORT" ]; }; then
    fail "without arguments: exit status $status, output '$(cat "$work/out")'," \
         "messages '$(cat "$work/err")'"
fi

# A C program built against the installed library with pkg-config alone,
# loading the installed shared library.
[ "$(pkg-config --variable=libdir statprobe)" = "$libdir" ] ||
    fail "pkg-config statprobe: libdir is '$(pkg-config --variable=libdir statprobe)'"
# shellcheck disable=SC2046  # pkg-config's flags are words
cc -Wall -Wextra -Werror examples/echo_lines.c -o "$work/echo_lines" \
    $(pkg-config --cflags --libs statprobe) || fail "the C example does not build"
loaded=$(ldd "$work/echo_lines" | awk '$1 == "libstatprobe.so.0" && $2 == "=>" { print $3 }')
if [ -z "$loaded" ] || [ "$(realpath "$loaded")" != "$(realpath "$libdir/libstatprobe.so.0")" ]; then
    fail "the C example loads '$loaded', not $libdir/libstatprobe.so.0"
fi
"$work/echo_lines" <<<"a line" >"$work/out" || fail "the C example failed: $(cat "$work/out")"
printf '%s\n' "echo said: hello from echo" "standard input's first line: 7 characters" |
    cmp -s - "$work/out" || fail "the C example printed: $(cat "$work/out")"
note "a C program builds against the installed library with pkg-config and runs"

# The manual pages, as the user reaches them.
check_page() {  # check_page SECTION NAME PATH TEXT
    if [ ! -e "$3" ]; then
        note "man $1 $2 not checked: the page is in its package but not on the disk"
        return
    fi
    [ "$(man -w "$1" "$2")" = "$3" ] || fail "man -w $1 $2 finds '$(man -w "$1" "$2")', not $3"
    MANWIDTH=80 man -P cat "$1" "$2" >"$work/man" 2>"$work/man.err" ||
        fail "man $1 $2 failed: $(cat "$work/man.err")"
    tr -s ' ' <"$work/man" | grep -F -- "$4" >/dev/null || fail "man $1 $2 does not render the page"
    note "man $1 $2 renders the page"
}
check_page 1 statprobe /usr/share/man/man1/statprobe.1.gz "statprobe - ask a line-status server"
check_page 3 spawn_pipe /usr/share/man/man3/spawn_pipe.3.gz \
    "spawn_pipe, spawn_pipe_as - run a program without a shell"
# A second name is a link to its page, which man finds through it.
check_page 3 spawn_pipe_as /usr/share/man/man3/spawn_pipe.3.gz \
    "spawn_pipe, spawn_pipe_as - run a program without a shell"
check_page 3 fetch_line_timed_grow /usr/share/man/man3/fetch_line_timed.3.gz \
    "fetch_line_timed, fetch_line_timed_grow - read one line"

# Remove them again, and check that nothing stays behind.
apt purge "${apt_options[@]}" "${packages[@]}" || fail "apt-get purge failed"
installed=
for p in "${packages[@]}"; do
    ! is_on_machine "$p" || fail "dpkg status of $p after purge: $(dpkg_status "$p")"
done
for path in "${owned_paths[@]}" /usr/share/doc/statprobe /usr/share/doc/libstatprobe0 \
            /usr/share/doc/libstatprobe-dev; do
    [ ! -e "$path" ] || fail "$path is still there after purge"
done
note "passed"
