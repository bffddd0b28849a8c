#!/usr/bin/env bash
# Builds the Debian package in DIR (default: build), checks its contents and
# its dependencies against the binary, installs it with apt-get, probes the
# demo status server with the installed statprobe, checks its manual page,
# and removes the package again. Runs as root, installs into this machine,
# and leaves it as it found it, also when a check fails.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}

fail() { echo "package_test: FAIL: $*" >&2; exit 1; }
note() { echo "package_test: $*"; }

[ "$(id -u)" = 0 ] || fail "must run as root: it installs the package"
exec </dev/null
export DEBIAN_FRONTEND=noninteractive
apt_options=(-y -q -o DPkg::Lock::Timeout=120)
install_options=(--no-install-recommends --no-remove)
apt_log=/dev/null
apt() {  # apt-get with its chatter in a log, shown when it fails
    apt-get "$@" >"$apt_log" 2>&1 || { cat "$apt_log" >&2; return 1; }
}

# Paths that the package ships; whoever owns them now, this test does not.
owned_paths=(/usr/bin/statprobe /usr/share/man/man1/statprobe.1.gz
             /usr/share/doc/statprobe/README.md.gz
             /usr/share/doc/statprobe/copyright)

# Refuse to touch a statprobe that someone else put on this machine.
dpkg_status() {
    dpkg-query -W -f='${db:Status-Status}' statprobe 2>/dev/null || true
}
# A package of ours still installed is what an interrupted run of this test
# left behind (the session ended under it): take it away first.
if [ "$(dpkg-query -W -f='${Maintainer}' statprobe 2>/dev/null || true)" = \
     "statprobe developers <statprobe-dev@statprobe.invalid>" ] &&
   [ "$(dpkg_status)" != not-installed ]; then
    note "removing the statprobe package an interrupted run left installed"
    apt-get purge -y -q statprobe >/dev/null
fi
case $(dpkg_status) in
    "" | not-installed) ;;
    *) fail "a statprobe package is already on this machine (dpkg status:" \
            "$(dpkg_status)); remove it first, this test will not touch it" ;;
esac
if found=$(command -v statprobe); then
    fail "statprobe is already installed at $found; remove it first," \
         "this test will not touch it"
fi
for path in "${owned_paths[@]}"; do
    [ ! -e "$path" ] || fail "$path already exists; this test will not touch it"
done

work=$(mktemp -d)
chmod 755 "$work"          # apt's unprivileged _apt user reads the .deb here
apt_log=$work/apt.log
server=
installed=
cleanup() {
    status=$?
    if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; fi
    if [ -n "$installed" ] && [ -n "$(dpkg_status)" ] &&
       [ "$(dpkg_status)" != not-installed ]; then
        note "removing the package"
        apt purge "${apt_options[@]}" statprobe ||
            { echo "package_test: could not remove statprobe" >&2; status=1; }
    fi
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# Build and package.
bash scripts/build.sh "$dir"
rm -f "$dir"/statprobe_*.deb
(cd "$dir" && cpack -G DEB) >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack -G DEB failed"; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$dir/CMakeCache.txt")
arch=$(dpkg --print-architecture)
deb_name=statprobe_${version}_${arch}.deb
[ -f "$dir/$deb_name" ] || fail "cpack made no $deb_name in $dir"
deb=$work/$deb_name
cp "$dir/$deb_name" "$deb"
chmod 644 "$deb"
note "built $dir/$deb_name"

# The control fields.
dpkg-deb -I "$deb"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = statprobe ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)'"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)'"
[ "$(field Section)" = net ] || fail "Section is '$(field Section)'"
[ "$(field Priority)" = optional ] || fail "Priority is '$(field Priority)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"

# The files: the binary, the compressed manual page, the documentation.
dpkg-deb -c "$deb" | tee "$work/contents"
has_file() {  # has_file MODE PATH: the package holds PATH, owned by root
    grep -Eq "^$1 root/root +[0-9]+ [0-9-]+ [0-9:]+ \.$2\$" "$work/contents" ||
        fail "the package has no $2 with mode $1 owned by root"
}
has_file -rwxr-xr-x /usr/bin/statprobe
has_file -rw-r--r-- /usr/share/man/man1/statprobe.1.gz
has_file -rw-r--r-- /usr/share/doc/statprobe/README.md.gz
has_file -rw-r--r-- /usr/share/doc/statprobe/copyright
if grep -Ev '/$' "$work/contents" | grep -Evq \
        ' \./usr/(bin/statprobe|share/man/man1/statprobe\.1\.gz|share/doc/statprobe/(README\.md\.gz|copyright))$'; then
    fail "the package holds files it should not"
fi
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/man/man1/statprobe.1.gz |
    gzip -dc | cmp -s - man/statprobe.1 || fail "the packaged manual page differs from man/statprobe.1"

# The dependencies: exactly the packages that ship the shared libraries the
# packaged binary needs (none for the static link).
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/bin/statprobe >"$work/statprobe"
needed=$(readelf -d "$work/statprobe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
depends=$(field Depends | tr ',' '\n' | sed 's/(.*)//; s/ //g' | sed '/^$/d' | sort -u)
owner_of() {  # the package that ships the shared library at path $1
    { dpkg -S "*/$(basename "$(dirname "$1")")/$(basename "$1")" 2>/dev/null ||
        true; } | sed 's/: .*//; s/, /\n/g' | sed 's/:.*//' | sort -u
}
expected=
for lib in $needed; do
    path=$(ldd "$work/statprobe" | awk -v so="$lib" '$1 == so && $2 == "=>" {print $3}')
    [ -n "$path" ] || fail "the loader finds no $lib, which statprobe needs"
    owner=$(owner_of "$path")
    [ -n "$owner" ] || fail "no installed package ships $lib, which statprobe needs"
    expected+="$owner"$'\n'
done
expected=$(printf '%s' "$expected" | sed '/^$/d' | sort -u)
words() { printf '%s' "$1" | tr '\n' ' '; }
note "statprobe needs: $(words "${needed:-no shared library}"); Depends: $(field Depends)"
[ "$depends" = "$expected" ] ||
    fail "Depends names '$(words "$depends")' but the binary needs '$(words "$expected")'"

if command -v lintian >/dev/null; then
    note "lintian (report only):"
    lintian "$deb" || true
else
    note "lintian is not installed: skipped"
fi

# Install. Everything it depends on must be on the machine already: apt may
# plan nothing but this package, so it has nothing to download. (apt-get's
# --no-download refuses local .deb files, hence the plan is checked first.)
apt-get install -s "${apt_options[@]}" "${install_options[@]}" "$deb" >"$work/plan" ||
    { cat "$work/plan" >&2; fail "apt-get cannot install the package"; }
if grep -E '^(Inst|Conf|Remv|Purg) ' "$work/plan" | grep -Ev '^(Inst|Conf) statprobe '; then
    fail "apt-get would change other packages too (above): install what" \
         "statprobe depends on first"
fi
installed=yes
apt install "${apt_options[@]}" "${install_options[@]}" "$deb" ||
    fail "apt-get install failed"
note "installed with apt-get"
[ "$(dpkg_status)" = installed ] || fail "dpkg status after install: $(dpkg_status)"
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
        fail "$path is in the package but was not installed"
    note "$path is in the package but dpkg's configuration ($rule) kept it" \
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

# The manual page, as the user reaches it.
manpage=/usr/share/man/man1/statprobe.1.gz
if [ -e "$manpage" ]; then
    [ "$(man -w statprobe)" = "$manpage" ] ||
        fail "man finds '$(man -w statprobe)', not $manpage"
    MANWIDTH=80 man -P cat statprobe >"$work/man" 2>"$work/man.err" ||
        fail "man statprobe failed: $(cat "$work/man.err")"
    if ! grep -q 'statprobe - ask a line-status server' "$work/man" ||
       ! grep -q HOST "$work/man"; then
        fail "man statprobe does not render the page"
    fi
    note "man statprobe renders the page"
else
    note "man statprobe not checked: the page is in the package (see above)" \
         "but not on the disk"
fi

# Remove it again, and check that nothing stays behind.
apt purge "${apt_options[@]}" statprobe || fail "apt-get purge failed"
installed=
[ "$(dpkg_status)" = not-installed ] || [ -z "$(dpkg_status)" ] ||
    fail "dpkg status after purge: $(dpkg_status)"
for path in "${owned_paths[@]}" /usr/share/doc/statprobe; do
    [ ! -e "$path" ] || fail "$path is still there after purge"
done
note "passed"
