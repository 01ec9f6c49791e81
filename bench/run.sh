#!/usr/bin/env bash
# What one run of each shipped Linux program costs next to its floor
# (floor.c: the same dialogue in raw system calls), and how fast each reads
# a 1 GiB line next to cat. The tarball's static-pie is measured against the
# floor linked statically, the .deb's program against the floor linked
# dynamically. Instructions are counted by callgrind and do not drift;
# times are the best of three, taken side by side in this run.
set -euo pipefail
cd "$(dirname "$0")/.."

# Trees of the benchmark's own, so that the user's are left as they are.
bench=build/bench
for preset in release debian; do
    cmake --preset $preset -B $bench/$preset >/dev/null
    cmake --build $bench/$preset --parallel >/dev/null
done
cc -O2 -static bench/floor.c -o $bench/floor_static
cc -O2 bench/floor.c -o $bench/floor_dynamic

# Every run gets a session of its own: with no terminal there is no key to wait for.
instructions() {
    printf 'Hello, World\n' | setsid -w valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1" 2>&1 >/dev/null |
        awk '/Collected/ { print $4 }'
}
peak_kib() {
    setsid -w /usr/bin/time -f %M -o $bench/peak "$@" >/dev/null
    cat $bench/peak
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "One piped run of 'Hello, World'"
echo "| program                  | instructions | x floor | peak RSS (KiB) | x floor |"
echo "|--------------------------|--------------|---------|----------------|---------|"
# usage: row floor|program LABEL FILE; a program is set against the floor above it.
row() {
    local count peak
    count=$(instructions "$3")
    peak=$(printf 'Hello, World\n' | peak_kib "$3")
    if [ "$1" = floor ]; then
        floor_count=$count floor_peak=$peak
        printf '| %-24s | %12s | %7s | %14s | %7s |\n' "$2" "$count" "" "$peak" ""
    else
        printf '| %-24s | %12s | %7s | %14s | %7s |\n' "$2" "$count" "$(ratio "$count" "$floor_count")" \
            "$peak" "$(ratio "$peak" "$floor_peak")"
    fi
}
row floor "floor, static" $bench/floor_static
row program "tarball: static-pie" $bench/release/even_echo
row floor "floor, dynamic" $bench/floor_dynamic
row program ".deb: dynamic" $bench/debian/even_echo

milliseconds() {
    local start
    start=$(date +%s%N)
    bash -c "$1"
    echo $((($(date +%s%N) - start) / 1000000))
}
gib_line='head -c 1073741824 /dev/zero' # one line of 1 GiB, with no line end
best() {
    local best= t
    for _ in 1 2 3; do
        t=$(milliseconds "$1")
        [[ -z $best || $t -lt $best ]] && best=$t
    done
    echo "$best"
}
best_cat=$(best "$gib_line | cat >/dev/null")
echo
echo "One line of 1 GiB through a pipe"
echo "| reader                   | best of 3 (ms) | x cat | peak RSS (KiB) |"
echo "|--------------------------|----------------|-------|----------------|"
printf '| %-24s | %14s | %5s | %14s |\n' cat "$best_cat" "" ""
for program in "tarball: static-pie:$bench/release/even_echo" ".deb: dynamic:$bench/debian/even_echo"; do
    t=$(best "$gib_line | setsid -w ${program##*:} >/dev/null")
    printf '| %-24s | %14s | %5s | %14s |\n' "${program%:*}" "$t" "$(ratio "$t" "$best_cat")" \
        "$(bash -c "$gib_line" | peak_kib "${program##*:}")"
done
