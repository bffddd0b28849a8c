#!/bin/sh
# The maps of the maintainer's documents are whole: docs/design.md names
# every file under src/ and include/, and docs/testing.md every test program
# that tests/CMakeLists.txt builds, each by its name in backquotes.
# Usage: check_doc_maps.sh [SOURCE_DIR]
set -eu
cd "${1:-$(dirname "$0")/..}"
status=0
for file in $(find src include -type f | LC_ALL=C sort); do
    if ! grep -qF "\`$file\`" docs/design.md; then
        echo "check_doc_maps: docs/design.md does not name $file" >&2
        status=1
    fi
done
for program in $(sed -n 's/^ *statprobe_test(\([a-z0-9_]*\).*/\1/p' tests/CMakeLists.txt); do
    if ! grep -qF "| \`$program\` |" docs/testing.md; then
        echo "check_doc_maps: docs/testing.md does not list $program" >&2
        status=1
    fi
done
exit $status
