#!/usr/bin/env bash
# The tree is clean under clang-format, clang-tidy (.clang-tidy) and cppcheck.
# Needs a configured build directory for its compile commands (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}

mapfile -t sources < <(git ls-files '*.cpp' '*.h' '*.c')
clang-format --dry-run --Werror "${sources[@]}"

# Every translation unit that the build compiles; the fuzz targets, built
# by clang with the fuzzer's flags, are checked from their own build.
mapfile -t units < <(git ls-files 'src/*.cpp' 'tools/*.cpp' 'tests/*.cpp' 'bench/*.cpp' 'bench/*.c')
printf '%s\n' "${units[@]}" |
    xargs -P 2 -n 4 clang-tidy -p "$dir" --quiet 2>/dev/null
if [ -f build-fuzz/compile_commands.json ]; then
    clang-tidy -p build-fuzz --quiet fuzz/*.cpp 2>/dev/null
fi

cppcheck --quiet --error-exitcode=1 --enable=warning,performance,portability \
    --library=googletest \
    --inline-suppr --std=c++20 --suppress=missingIncludeSystem \
    -I include -I src/common -I src/client -I src/format src tools tests bench fuzz
echo "lint: clean"
