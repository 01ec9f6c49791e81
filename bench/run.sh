#!/usr/bin/env bash
# What one run of each shipped Linux program costs next to its floor
# (floor.c: the same dialogue in raw system calls), and how fast each reads
# a 1 GiB line next to cat. The tarball's static-pie is measured against the
# floor linked as a static-pie too, the .deb's program against the floor
# linked dynamically. Instructions are counted by callgrind and do not drift;
# times are the best of three, taken side by side in this run.
set -euo pipefail
cd "$(dirname "$0")/.."

# What it needs beyond the build, as command:Debian package.
missing=()
for need in valgrind:valgrind /usr/bin/time:time dpkg-buildpackage:dpkg-dev dh:debhelper cc:gcc; do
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
tests/copy_source.sh . $bench/debian/even_echo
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
# The static floor at a fixed address shows what the random one costs.
row floor "floor, static" $bench/floor_static
row floor "floor, static-pie" $bench/floor_static_pie
row program "tarball: static-pie" $bench/release/even_echo
row floor "floor, dynamic" $bench/floor_dynamic
row program ".deb: dynamic" "$deb_program"

milliseconds() {
    local start
    start=$(date +%s%N)
    bash -c "$1"
    echo $((($(date +%s%N) - start) / 1000000))
}
# Each reader of one line of 1 GiB, with no line end; the three take turns,
# so that a machine busy for a while slows each of them alike.
gib_line='head -c 1073741824 /dev/zero'
readers=(cat "setsid -w $bench/release/even_echo" "setsid -w $deb_program")
best=()
for _ in 1 2 3; do
    for i in "${!readers[@]}"; do
        t=$(milliseconds "$gib_line | ${readers[i]} >/dev/null")
        [[ -z ${best[i]:-} || $t -lt ${best[i]} ]] && best[i]=$t
    done
done
echo
echo "One line of 1 GiB through a pipe"
echo "| reader                   | best of 3 (ms) | x cat | peak RSS (KiB) |"
echo "|--------------------------|----------------|-------|----------------|"
printf '| %-24s | %14s | %5s | %14s |\n' cat "${best[0]}" "" ""
printf '| %-24s | %14s | %5s | %14s |\n' "tarball: static-pie" "${best[1]}" "$(ratio "${best[1]}" "${best[0]}")" \
    "$(bash -c "$gib_line" | peak_kib $bench/release/even_echo)"
printf '| %-24s | %14s | %5s | %14s |\n' ".deb: dynamic" "${best[2]}" "$(ratio "${best[2]}" "${best[0]}")" \
    "$(bash -c "$gib_line" | peak_kib "$deb_program")"
