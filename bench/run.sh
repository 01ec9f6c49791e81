#!/usr/bin/env bash
# What one run of even_echo costs next to the floor (floor.c: the same
# dialogue in raw system calls, linked statically), and how fast it reads a
# 1 GiB line next to cat. Instructions are counted by callgrind and do not
# drift; times are the best of three, taken side by side in this run.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
mkdir -p build/bench
cc -O2 -static bench/floor.c -o build/bench/floor
floor=build/bench/floor
program=build/release/even_echo

# Every run gets a session of its own: with no terminal there is no key to wait for.
instructions() {
    printf 'Hello, World\n' | setsid -w valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1" 2>&1 >/dev/null |
        awk '/Collected/ { print $4 }'
}
peak_kib() {
    setsid -w /usr/bin/time -f %M -o build/bench/peak "$@" >/dev/null
    cat build/bench/peak
}
milliseconds() {
    local start
    start=$(date +%s%N)
    bash -c "$1"
    echo $((($(date +%s%N) - start) / 1000000))
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

floor_count=$(instructions $floor)
program_count=$(instructions $program)
floor_peak=$(printf 'Hello, World\n' | peak_kib $floor)
program_peak=$(printf 'Hello, World\n' | peak_kib $program)
echo "One piped run of 'Hello, World'"
echo "| program        | instructions | peak RSS (KiB) |"
echo "|----------------|--------------|----------------|"
printf '| floor          | %12s | %14s |\n' "$floor_count" "$floor_peak"
printf '| even_echo      | %12s | %14s |\n' "$program_count" "$program_peak"
printf '| ratio          | %12s | %14s |\n' "$(ratio "$program_count" "$floor_count")" \
    "$(ratio "$program_peak" "$floor_peak")"

gib_line='head -c 1073741824 /dev/zero' # one line of 1 GiB, with no line end
best_cat=
best_program=
for _ in 1 2 3; do
    t=$(milliseconds "$gib_line | cat >/dev/null")
    [[ -z $best_cat || $t -lt $best_cat ]] && best_cat=$t
    t=$(milliseconds "$gib_line | setsid -w $program >/dev/null")
    [[ -z $best_program || $t -lt $best_program ]] && best_program=$t
done
gib_peak=$(bash -c "$gib_line" | peak_kib $program)
echo
echo "One line of 1 GiB through a pipe"
echo "| reader         | best of 3 (ms) | peak RSS (KiB) |"
echo "|----------------|----------------|----------------|"
printf '| cat            | %14s |                |\n' "$best_cat"
printf '| even_echo      | %14s | %14s |\n' "$best_program" "$gib_peak"
printf '| ratio          | %14s |                |\n' "$(ratio "$best_program" "$best_cat")"
