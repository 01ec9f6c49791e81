#!/usr/bin/env bash
# Builds the programs and packages of each PRESET twice, one after the
# other, from this source and from a copy of it in a folder apart, as a
# contributor would with no SOURCE_DATE_EPOCH set, and checks that both
# builds agree byte for byte. usage: reproducible.sh PRESET...
set -euo pipefail
source=$(cd "$(dirname "$0")/.." && pwd)
unset SOURCE_DATE_EPOCH
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The copy, with its git history and none of the build trees, has its files
# dated now; its folder is of a different depth, so that a path left inside
# a build shows.
copy=$work/copy/of/even_echo
mkdir -p "$copy"
tar -C "$source" --exclude=./build -cf - . | tar -C "$copy" -xmf -
first=$work/first
second=$work/second/again
quietly() { "$@" >"$work/log" 2>&1 || { cat "$work/log" >&2 && return 1; }; }
# usage: build SOURCE TREE, of the preset at hand
build() {
    quietly cmake -S "$1" --preset "$preset" -B "$2"
    quietly cmake --build "$2" --parallel "$(nproc)"
    quietly cpack --config "$2/CPackConfig.cmake" -B "$2/packages"
}
status=0
for preset; do
    build "$source" "$first/$preset"
    build "$copy" "$second/$preset"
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
            echo "same: $preset/$file (sha256 $(sha256sum <"$first/$preset/$file" | cut -c1-16)...)"
        else
            echo "FAIL: $preset/$file differs between two builds:" >&2
            cmp -l "$first/$preset/$file" "$second/$preset/$file" | head -5 >&2 || true
            status=1
        fi
    done
done
exit $status
