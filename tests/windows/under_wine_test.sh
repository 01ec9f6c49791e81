#!/usr/bin/env bash
# Checks how under_wine.sh ($1) trusts, makes and makes again the shared
# wine prefix, with a wine of its own here that only makes a prefix's files
# (and, as told, no 32-bit half) and starts 32-bit programs as told.
set -euo pipefail
under_wine=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/wine"
cat >"$work/wine/wine64" <<'EOF'
#!/usr/bin/env bash
if [ "$1" = wineboot ]; then
    if [ "${WINE_BOOT:-}" = fails ]; then
        echo "wine: could not load kernel32.dll, status c0000135" >&2
        exit 3
    fi
    [ -e "$WINEPREFIX/system.reg" ] && exit
    sleep 1
    echo made >>"$WINE_LOG"
    mkdir -p "$WINEPREFIX/drive_c/windows/system32" "$WINEPREFIX/drive_c/windows/syswow64"
    touch "$WINEPREFIX/system.reg" "$WINEPREFIX/drive_c/windows/system32/kernel32.dll"
    [ "$WINE_32_BIT" = none ] || touch "$WINEPREFIX/drive_c/windows/syswow64/kernel32.dll"
elif [ "$WINE_32_BIT" = starts ]; then
    printf '%s\r\n' "${*:4}"
else
    echo "0024:err:virtual:virtual_alloc_first_teb wine: failed to map the shared user data: c0000018" >&2
    exit 1
fi
EOF
# A server already running, as a wine program may start one, refuses a second.
# The server and its clients find each other through TMPDIR.
cat >"$work/wine/wineserver" <<'EOF'
#!/bin/sh
[ "$1" != --persistent ] || echo "$TMPDIR" >>"$WINE_LOG.server"
[ "$WINE_SERVER" != running ] || [ "$1" != --persistent ] || exit 2
EOF
chmod +x "$work/wine/wine64" "$work/wine/wineserver"

mark=.even_echo_complete
# shellcheck disable=SC2317 # called by eval
complete() { # a prefix as a finished run leaves it
    mkdir -p "$1/drive_c/windows/system32" "$1/drive_c/windows/syswow64"
    touch "$1/system.reg" "$1/$mark" "$1/drive_c/windows/system32/kernel32.dll" \
        "$1/drive_c/windows/syswow64/kernel32.dll"
}
failures=0
# Each case: its name; what is in the cache first; the architecture; how
# wine's 32-bit half does; then the line printed, whether the prefix is made
# (made, kept, or - when it fails first), and the test command's status (0
# ran, 1 not run); then how wine fails, if it does (WINE_BOOT, WINE_SERVER).
check() {
    local name=$1 setup=$2 architecture=$3 half=$4 line=$5 made=$6 status=$7
    local prefix=$work/$name/cache/$architecture seen=0 output
    line=${line//'$prefix'/$prefix}
    mkdir -p "$work/$name/cache"
    eval "$setup"
    output=$(env WINE_LOG="$work/$name/log" WINE_32_BIT="$half" WINE_SERVER= "${@:8}" \
        "$under_wine" "$architecture" "$prefix" "$work/wine/wine64" touch "$work/$name/ran" 2>&1) || seen=$?
    local fault=
    [ "$output" = "$line" ] || fault="printed '$output', not '$line'"
    [ $seen -eq 0 ] && [ ! -e "$work/$name/ran" ] && fault="passed without running the command"
    [ "$status" -eq 0 ] && [ $seen -ne 0 ] && fault="exit status $seen"
    [ "$status" -ne 0 ] && [ $seen -eq 0 ] && fault="passed"
    [ "$made" = made ] && ! grep -q made "$work/$name/log" 2>/dev/null && fault="made no prefix"
    [ "$made" = kept ] && [ -e "$work/$name/log" ] && fault="made the prefix again"
    [ "$status" -eq 0 ] && { [ -e "$prefix/$mark" ] || fault="left no finished prefix"; }
    [ -e "$prefix.new" ] && fault="left $prefix.new"
    if [ -n "$fault" ]; then
        echo "FAILED $name: $fault"
        failures=$((failures + 1))
    else
        echo "ok $name"
    fi
}
p='$prefix'
start_fails="0024:err:virtual:virtual_alloc_first_teb wine: failed to map the shared user data: c0000018, exit status 1"
check empty_cache : x86 starts "Making the wine prefix $p (some minutes)" made 0
check complete "complete $p" x86 starts "" kept 0
check x64_without_32_bit_half "complete $p; rm -r $p/drive_c/windows/syswow64" x64 none "" kept 0
check without_32_bit_half "complete $p; rm -r $p/drive_c/windows/syswow64" x86 starts \
    "Making the wine prefix $p again: drive_c/windows/syswow64/kernel32.dll is missing" made 0
check ended_while_made "complete $p; rm $p/$mark" x86 starts \
    "Making the wine prefix $p again: it was never finished" made 0
check ended_before_moved "complete $p.new" x86 starts "Making the wine prefix $p (some minutes)" made 0
check wineboot_without_32_bit_half : x86 none "Making the wine prefix $p (some minutes)
wineboot made no complete wine prefix in $p.new: drive_c/windows/syswow64/kernel32.dll is missing" made 1
check no_32_bit_program_starts "complete $p" x86 fails \
    "Making the wine prefix $p again: a 32-bit program did not start in it ($start_fails)
the 32-bit wine starts no program, even in the new prefix $p.new: $start_fails" made 1
check wineboot_fails : x64 starts "Making the wine prefix $p (some minutes)
wineboot failed in $p.new: exit status 3
wine's last words, in $p.log:
    wine: could not load kernel32.dll, status c0000135" - 1 WINE_BOOT=fails
check server_running_already : x86 starts "Making the wine prefix $p (some minutes)
the wine server did not start for $p.new: exit status 2" - 1 WINE_SERVER=running

# Runs that start together on an empty cache take turns: one makes the prefix.
for _ in 1 2; do
    WINE_LOG=$work/together.log WINE_32_BIT=starts \
        "$under_wine" x86 "$work/together/x86" "$work/wine/wine64" true >/dev/null &
done
wait
if [ "$(grep -c made "$work/together.log")" -ne 1 ]; then
    echo "FAILED together: two runs made the prefix $(grep -c made "$work/together.log") times"
    failures=$((failures + 1))
else
    echo "ok together"
fi
# A test command that hangs is ended before ctest would end the test, and
# says so.
mkdir -p "$work/hangs"
complete "$work/hangs/x64"
status=0
output=$(EVEN_ECHO_WINE_TEST_TIMEOUT=32 WINE_LOG=$work/hangs/log WINE_32_BIT=starts WINE_SERVER='' \
    "$under_wine" x64 "$work/hangs/x64" "$work/wine/wine64" sleep 60 2>&1) || status=$?
if [[ $status -ne 124 || $output != "the test command was still running "*" s after this run began, and was ended: sleep 60" ]]; then
    echo "FAILED hangs: exit status $status, printed '$output'"
    failures=$((failures + 1))
else
    echo "ok hangs"
fi
# What wine and the test command meet: the server's TMPDIR and fontconfig's
# cache folder, ahead of the system's, both beside the prefix; the address
# space laid out without randomization (personality ADDR_NO_RANDOMIZE) where
# the host allows it, else a line that says so. The run removes its TMPDIR.
mkdir -p "$work/sees"
complete "$work/sees/x64"
cat >"$work/sees.sh" <<'EOF'
#!/bin/sh
touch "${TMPDIR:?}/left"
echo "$TMPDIR" "$(grep -m 1 -E '<(cachedir|include)' "$FONTCONFIG_FILE" | sed 's/ *<[a-z]*>\(.*\)<.*/\1/')" \
    "$(cat /proc/self/personality)" >"$1"
EOF
chmod +x "$work/sees.sh"
output=$(WINE_LOG=$work/sees/log WINE_32_BIT=starts WINE_SERVER='' \
    "$under_wine" x64 "$work/sees/x64" "$work/wine/wine64" "$work/sees.sh" "$work/sees/seen" 2>&1) || true
tmp='' cache='' personality=''
read -r tmp cache personality <"$work/sees/seen" 2>/dev/null || true
fault=
[ "$tmp" = "$work/sees/x64.unix/tmp" ] || fault+="; the test command's TMPDIR is $tmp"
[ "$(cat "$work/sees/log.server")" = "$tmp" ] || fault+="; the server's TMPDIR is $(cat "$work/sees/log.server")"
[ "$cache" = "$work/sees/x64.unix/fontconfig" ] || fault+="; fontconfig's first cache folder is ${cache:-none}"
[ ! -e "$work/sees/x64.unix/tmp" ] || fault+="; the run left $work/sees/x64.unix/tmp"
if seen=$(setarch -R true 2>&1); then
    ((0x${personality:-0} & 0x0040000)) || fault+="; the address space is randomized (personality $personality)"
    [ -z "$output" ] || fault+="; printed '$output'"
else
    [[ $output == "wine runs with the address space randomized, since this host refuses"*"$seen"* ]] ||
        fault+="; printed '$output' where setarch -R fails"
fi
if [ -n "$fault" ]; then
    echo "FAILED sees:${fault#;}"
    failures=$((failures + 1))
else
    echo "ok sees"
fi
exit $((failures > 0))
