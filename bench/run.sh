#!/usr/bin/env bash
# What one run of each shipped Linux program costs next to its floor
# (floor.c: the same dialogue in raw system calls), and how fast each reads
# a 1 GiB line next to cat. The tarball's static-pie is measured against the
# floor linked as a static-pie too, the .deb's program against the floor
# linked dynamically. Instructions are counted by callgrind and do not drift;
# times are taken by hyperfine, the readers side by side in this run. The exit
# status is 1 when a program's instructions are above the limit set against
# its floor; times vary too much from run to run to decide it.
set -euo pipefail
cd "$(dirname "$0")/.."

# What it needs beyond the build, as command:Debian package.
missing=()
for need in valgrind:valgrind hyperfine:hyperfine jq:jq /usr/bin/time:time dpkg-buildpackage:dpkg-dev dh:debhelper cc:gcc; do
    command -v "${need%%:*}" >/dev/null || missing+=("${need#*:}")
done
if ((${#missing[@]})); then
    echo "bench/run.sh needs: sudo apt-get install ${missing[*]}" >&2
    exit 1
fi

# Trees of the benchmark's own, so that the user's are left as they are.
bench=build/bench
cmake --preset release -B $bench/release >/dev/null
cmake --build $bench/release >/dev/null
# The .deb's program as debian/rules builds it, from a copy: dpkg-buildpackage
# builds in its source and writes beside it.
rm -rf $bench/debian
tests/tools/copy_source.sh . $bench/debian/even_echo
(cd $bench/debian/even_echo && DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -us -uc -b >../build.log 2>&1) ||
    { tail -n 30 $bench/debian/build.log >&2 && exit 1; }
deb_program=$(echo $bench/debian/even_echo/obj-*/even_echo)
cc -O2 -static bench/floor.c -o $bench/floor_static
cc -O2 -static-pie -Wl,-z,pack-relative-relocs bench/floor.c -o $bench/floor_static_pie
cc -O2 bench/floor.c -o $bench/floor_dynamic

# Every run gets a session of its own: with no terminal there is no key to
# wait for. And an environment of its own, the same for every caller: the C
# library's start-up reads it, at a cost that grows with its size.
run() { env -i PATH=/usr/bin:/bin setsid -w "$@"; }
instructions() {
    printf 'Hello, World\n' | run valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1" 2>&1 >/dev/null |
        awk '/Collected/ { print $4 }'
}
peak_kib() {
    run /usr/bin/time -f %M -o $bench/peak "$@" >/dev/null
    cat $bench/peak
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# Above these many times its floor, a program's start has grown.
declare -A limit=([tarball: static-pie]=1.10 [.deb: dynamic]=1.25)
over=()
echo "One piped run of 'Hello, World'"
echo "| program                  | instructions | x floor | limit | peak RSS (KiB) | x floor |"
echo "|--------------------------|--------------|---------|-------|----------------|---------|"
# usage: row floor|program LABEL FILE; a program is set against the floor above it.
row() {
    local count peak times
    count=$(instructions "$3")
    peak=$(printf 'Hello, World\n' | peak_kib "$3")
    if [ "$1" = floor ]; then
        floor_count=$count floor_peak=$peak
        printf '| %-24s | %12s | %7s | %5s | %14s | %7s |\n' "$2" "$count" "" "" "$peak" ""
    else
        times=$(ratio "$count" "$floor_count")
        awk -v t="$times" -v l="${limit[$2]}" 'BEGIN { exit !(t <= l) }' || over+=("$2")
        printf '| %-24s | %12s | %7s | %5s | %14s | %7s |\n' "$2" "$count" "$times" "${limit[$2]}" \
            "$peak" "$(ratio "$peak" "$floor_peak")"
    fi
}
# The static floor at a fixed address shows what the random one costs.
row floor "floor, static" $bench/floor_static
row floor "floor, static-pie" $bench/floor_static_pie
row program "tarball: static-pie" $bench/release/even_echo
row floor "floor, dynamic" $bench/floor_dynamic
row program ".deb: dynamic" "$deb_program"

# Each reader of one line of 1 GiB, with no line end, fed by a pipe from
# head, with no terminal, where the program waits for no key. hyperfine times
# them after a warm-up, in rounds of a few runs of each, the readers taking
# turns, so that a busy spell of the machine slows each alike.
gib_line='head -c 1073741824 /dev/zero'
labels=(cat "tarball: static-pie" ".deb: dynamic")
readers=(cat "$bench/release/even_echo" "$deb_program")
rounds=6 runs=2
timing=()
for ((round = 0; round < rounds; ++round)); do
    for i in "${!readers[@]}"; do
        timing+=(--command-name "${labels[i]}" "$gib_line | setsid -w ${readers[i]}")
    done
done
declare -A peak
for i in "${!readers[@]}"; do
    peak[${labels[i]}]=$(bash -c "$gib_line" | peak_kib "${readers[i]}")
done
echo
echo "One line of 1 GiB through a pipe, $((rounds * runs)) runs of each timed by hyperfine"
hyperfine --shell=bash --warmup 1 --runs $runs --style none --export-json $bench/times.json "${timing[@]}"
echo "| reader                   | mean (ms) | σ (ms) | median (ms) | min (ms) | max (ms) | x cat |    σ | peak RSS (KiB) |"
echo "|--------------------------|-----------|--------|-------------|----------|----------|-------|------|----------------|"
# Each reader's runs of all rounds together, in milliseconds; its mean set
# against cat's, the ratio's σ from both relative σ, as hyperfine's own
# summary has it.
mapfile -t rows < <(jq -r 'def stats: sort as $t | ($t | length) as $n | ($t | add / $n) as $mean
        | {$mean, sigma: ($t | map((. - $mean) * (. - $mean)) | add / ($n - 1) | sqrt),
           median: (($t[($n - 1) / 2 | floor] + $t[$n / 2 | floor]) / 2), min: $t[0], max: $t[-1]};
    reduce .results[] as $run ({}; .[$run.command] += $run.times) | to_entries
    | map({label: .key} + (.value | map(. * 1000) | stats)) | .[0] as $cat
    | .[] | (.mean / $cat.mean) as $r
    | [.label, .mean, .sigma, .median, .min, .max,
       if .label == $cat.label then "" else $r, $r * ((.sigma / .mean | . * .) + ($cat.sigma / $cat.mean | . * .) | sqrt) end]
    | @tsv' $bench/times.json)
slow=()
for row in "${rows[@]}"; do
    IFS=$'\t' read -r label mean sigma median min max times times_sigma <<<"$row"
    if [ -n "$times" ]; then
        awk -v t="$times" 'BEGIN { exit !(t > 1.10) }' && slow+=("$label")
        times=$(printf %.2f "$times") times_sigma=$(printf %.2f "$times_sigma")
    fi
    printf '| %-24s | %9.0f | %6.0f | %11.0f | %8.0f | %8.0f | %5s | %4s | %14s |\n' \
        "$label" "$mean" "$sigma" "$median" "$min" "$max" "$times" "$times_sigma" "${peak[$label]}"
done
echo
if ((${#slow[@]})); then
    echo "Slower than 1.10 times cat: $(IFS=,; echo "${slow[*]}") (times vary from run to run: not counted in the exit status)"
else
    echo "Each program reads the line in at most 1.10 times cat's time."
fi
if ((${#over[@]})); then
    echo "FAIL: more instructions than the limit: $(IFS=,; echo "${over[*]}")"
    exit 1
fi
echo "Each program's instructions are within its limit."
