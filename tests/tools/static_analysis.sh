#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy) and cppcheck on the program and its tests as
# the POSIX build and the 64-bit Windows build compile them, and fails on
# any finding. Usage: tests/tools/static_analysis.sh [TREES], where TREES is the
# folder for the two configured trees (build/analysis).
set -euo pipefail
cd "$(dirname "$0")/../.."
trees=${1:-build/analysis}

# Configured only: their compile_commands.json say how each file compiles.
cmake --preset debug -B "$trees/posix" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
cmake --preset windows-x64 -B "$trees/windows" -DBUILD_TESTING=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null

status=0
# clang-tidy takes the target from the name of the cross compiler, but not
# Debian's mingw-w64 C++ headers, kept in a folder named by gcc's version
# and thread model (12-win32): the compiler itself names them.
cross_compiler=$(sed -n 's/^ *"command": "\([^ ]*\) .*/\1/p' "$trees/windows/compile_commands.json" | head -n 1)
windows_headers=()
for folder in $("$cross_compiler" -xc++ -E -v /dev/null 2>&1 | sed -n '/^#include </,/^End/s/^ \(.*\/include\/c++.*\)/\1/p'); do
    windows_headers+=("-extra-arg=-isystem$folder")
done
run-clang-tidy-14 -quiet -j "$(nproc)" -p "$trees/posix" '\.cpp$' >"$trees/tidy-posix.log" 2>&1 || status=1
run-clang-tidy-14 -quiet -j "$(nproc)" -p "$trees/windows" "${windows_headers[@]}" '\.cpp$' \
    >"$trees/tidy-windows.log" 2>&1 || status=1
# Only the findings, without the counts of warnings left out in system
# headers, and without colours, which run-clang-tidy always asks for.
sed 's/\x1b\[[0-9;]*m//g' "$trees/tidy-posix.log" "$trees/tidy-windows.log" |
    grep -v -e '^clang-tidy-14 ' -e 'warnings generated\.$' -e '^Suppressed [0-9]* warnings' \
        -e '^Use -header-filter=' || true

# A finding cppcheck gets wrong in the program is suppressed on its line,
# with the reason; the tests' rules are in tests/tools/cppcheck_suppressions.txt.
cppcheck_on() { # usage: cppcheck_on TREE OPTIONS...
    cppcheck --project="$trees/$1/compile_commands.json" "${@:2}" --std=c++20 \
        --enable=warning,performance,portability,style --inline-suppr \
        --suppressions-list=tests/tools/cppcheck_suppressions.txt --relative-paths="$PWD" --quiet --error-exitcode=1 \
        --template='{file}:{line}: {severity}: {message} [{id}]'
}
cppcheck_on posix --library=posix,gnu,googletest || status=1
cppcheck_on windows --library=windows --platform=win64 || status=1

if [ $status -ne 0 ]; then
    echo "FAIL: the analysers' findings are above" >&2
    exit 1
fi
echo "clang-tidy and cppcheck: no findings"
