#!/usr/bin/env bash
# The tree is clean under clang-format, clang-tidy (.clang-tidy) and cppcheck.
# Needs a configured build directory for its compile commands (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}

mapfile -t sources < <(git ls-files '*.cpp' '*.h' '*.c')
clang-format --dry-run --Werror "${sources[@]}"

# Every translation unit that the build compiles.  The clang static
# analyser, which follows each path through a function and costs several
# times the other checks together, runs over the code that ships (the
# library, the programs, the demo server); the tests, benchmarks and fuzz
# targets, whose own faults their runs under ASan, UBSan and valgrind show,
# get every other check.  The fuzz targets, built by clang with the
# fuzzer's flags, are checked from their own build.
#
# tidy N ARGS...: clang-tidy over the units named on standard input, N to a
# process, two processes at a time.  The analyser takes one unit to a
# process: clang-tidy 14 carries the va_list checker's state from one unit
# into the next and reports a va_start'ed list as uninitialised (LLVM bug
# 41311).
tidy() { xargs -P 2 -n "$1" clang-tidy --quiet "${@:2}" 2>/dev/null; }
#
# The tests' precompiled header is GCC's, which clang cannot read: clang-tidy
# gets the build's commands without it, and so also sees a test that leans on
# it for an include of its own.
commands=$(mktemp -d "${TMPDIR:-/tmp}/statprobe-lint.XXXXXX")
trap 'rm -rf "$commands"' EXIT
sed -e 's| -Winvalid-pch||g' -e 's| -include [^ ]*/cmake_pch\.hxx||g' \
    "$dir/compile_commands.json" >"$commands/compile_commands.json"
git ls-files 'src/*.cpp' 'tools/*.cpp' | tidy 1 -p "$commands"
without_analyzer=--checks=-clang-analyzer-*
git ls-files 'tests/*.cpp' 'bench/*.cpp' 'bench/*.c' | tidy 4 -p "$commands" "$without_analyzer"
if [ -f build-fuzz/compile_commands.json ]; then
    git ls-files 'fuzz/*.cpp' | tidy 4 -p build-fuzz "$without_analyzer"
fi

cppcheck --quiet --error-exitcode=1 --enable=warning,performance,portability \
    --library=googletest \
    --inline-suppr --std=c++20 --suppress=missingIncludeSystem \
    -I include -I src/common -I src/client -I src/format src tools tests bench fuzz
echo "lint: clean"
