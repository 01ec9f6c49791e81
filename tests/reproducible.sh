#!/usr/bin/env bash
# Builds the programs and packages of each PRESET twice, in two folders
# apart and one after the other, dated by the last commit as
# SOURCE_DATE_EPOCH, and checks that both builds agree byte for byte.
# usage: reproducible.sh PRESET...
set -euo pipefail
source=$(cd "$(dirname "$0")/.." && pwd)
SOURCE_DATE_EPOCH=$(git -C "$source" log -1 --format=%ct)
export SOURCE_DATE_EPOCH
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Folders of different depth, so that a build path left inside shows.
first=$work/first
second=$work/second/again
quietly() { "$@" >"$work/log" 2>&1 || { cat "$work/log" >&2 && return 1; }; }
status=0
for preset; do
    for tree in "$first/$preset" "$second/$preset"; do
        quietly cmake -S "$source" --preset "$preset" -B "$tree"
        quietly cmake --build "$tree" --parallel "$(nproc)"
        quietly cpack --config "$tree/CPackConfig.cmake" -B "$tree/packages"
    done
    # The program and the packages; a build that made none of them fails.
    cd "$first/$preset"
    files=()
    for file in even_echo even_echo.exe packages/*.tar.gz packages/*.deb packages/*.zip; do
        [ -f "$file" ] && files+=("$file")
    done
    if [[ ${files[*]} != *even_echo* || ${files[*]} != *packages/* ]]; then
        echo "FAIL: $preset built no program or no package: ${files[*]}" >&2
        status=1
    fi
    for file in "${files[@]}"; do
        if cmp -s "$first/$preset/$file" "$second/$preset/$file"; then
            echo "same: $preset/$file $(sha256sum <"$first/$preset/$file" | cut -c1-16)"
        else
            echo "FAIL: $preset/$file differs between two builds:" >&2
            cmp -l "$first/$preset/$file" "$second/$preset/$file" | head -5 >&2 || true
            status=1
        fi
    done
done
exit $status
