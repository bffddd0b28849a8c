#!/bin/sh
# Each manual page given renders with neither a warning from man nor one
# from groff (-ww), as lintian and a reader would see it.
# Usage: check_manpages.sh PAGE...
set -eu
status=0
for page in "$@"; do
    if ! warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) ||
       [ -n "$warnings" ]; then
        echo "check_manpages: $page: ${warnings:-man failed}" >&2
        status=1
    fi
    if ! warnings=$(groff -man -ww -z "$page" 2>&1) || [ -n "$warnings" ]; then
        echo "check_manpages: $page: ${warnings:-groff failed}" >&2
        status=1
    fi
done
exit $status
