#!/usr/bin/env bash
# Runs a test command under wine, in a wine prefix that every source tree
# and every run shares: usage: under_wine.sh ARCHITECTURE PREFIX WINE64 command...
# ARCHITECTURE is x64, or x86 for a 64-bit prefix with its 32-bit half,
# which wine fills in only where 32-bit programs run.
# Runs take turns on the prefix (flock), each with one wine server of its
# own for its whole command, since a client that starts while another run's
# server is shutting down loses its connection.
# A prefix is trusted only once known complete: it is made as PREFIX.new,
# checked (an x86 one by starting a 32-bit program in it), marked last, and
# only then moved into place, so a run ended while making one leaves nothing
# a later run takes for finished. A prefix found incomplete, or where an x86
# run finds no 32-bit program starts, is made again, with one line saying why.
# Wine's own output (its server's, wineboot's and that of the programs they
# start) goes to PREFIX.log, kept from the latest run: a run that fails says
# which step failed, with what status, and ends with the last lines of it.
# The test command has until 30 s before EVEN_ECHO_WINE_TEST_TIMEOUT (ctest's
# timeout, in seconds) from the start, so that a hang is told as a failure.
# What wine keeps outside the prefix stays next to it, in PREFIX.unix: its
# server's folder, fontconfig's cache and the run's temporary files.
set -euo pipefail
architecture=$1 prefix=$2 wine64=$3
shift 3
wineserver=$(dirname "$wine64")/wineserver
deadline=${EVEN_ECHO_RUN_DEADLINE:-60}
mark=.even_echo_complete
log=$prefix.log
mkdir -p "$(dirname "$prefix")"
exec {lock}>"$prefix.lock"
flock "$lock"
: >"$log"
# Wine's errors are on, so that a failed start says why; those of a console
# without a display (winediag, systray), said at every start, are off.
# wine's menu builder would write the installer's Start-menu shortcut, and
# entries for the file types of the prefix, into the user's own menus
# (~/.local/share/applications, ~/.config/menus and the like), outside the
# prefix.
export WINEARCH=win64 WINEDEBUG=-all,err+all,err-winediag,err-systray WINEDLLOVERRIDES=winemenubuilder.exe=d
# Debian's wine makes its server's folder, wine-XXXXXX, in TMPDIR and leaves
# it there: this one is the prefix's own, so that a run also finds the
# server that a run ended by force left behind.
unix=$prefix.unix
mkdir -p "$unix/tmp"
export TMPDIR=$unix/tmp
# Fontconfig writes its cache into the first of its cache folders it may
# write: /var/cache/fontconfig for root, else ~/.cache/fontconfig. This one
# comes first; the system's settings follow, whole.
cat >"$unix/fonts.conf" <<EOF
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <cachedir>$unix/fontconfig</cachedir>
  <include ignore_missing="yes">/etc/fonts/fonts.conf</include>
</fontconfig>
EOF
export FONTCONFIG_FILE=$unix/fonts.conf
# Debian 12's wine has no preloader to keep its fixed addresses free, and
# the kernel puts a process's heap anywhere in the 1 GB above the wine
# loader (0x7d000000): about one start of a 64-bit wine process in 5,000
# finds it on the shared user data (0x7ffe0000) and ends with status 1,
# before the program runs. Without address-space randomization, the heap
# starts right after the loader.
if seen=$(setarch -R true 2>&1); then
    fixed=(setarch -R)
else
    echo "wine runs with the address space randomized, since this host refuses to turn that off" \
        "(${seen:-setarch -R failed}): about one start in 5,000 then fails"
    fixed=()
fi

fail() {
    echo "$1" >&2
    exit 1
}
# Neither the server nor any wine process may hold the lock, so that a run
# ended by force leaves it free; its server, left running, is stopped here.
# Appended to, the log stays whole while the programs wine started write on.
quietly() { "$@" {lock}>&- >>"$log" 2>&1 </dev/null; }
# Runs a step of wine's, quietly; where it fails, says which and how.
step() {
    local what=$1 status=0
    shift
    quietly "$@" || status=$?
    [ $status -ne 0 ] || return 0
    [ $status -ne 124 ] || fail "$what: still running at its deadline"
    fail "$what: exit status $status"
}
stop_server() { quietly "$wineserver" --kill || true; quietly "$wineserver" --wait || true; }
start_server() {
    step "the wine server did not start for $WINEPREFIX" "${fixed[@]}" "$wineserver" --persistent
    step "wineboot failed in $WINEPREFIX" timeout -k 10 $((deadline * 6)) "${fixed[@]}" "$wine64" wineboot
}
use() {
    export WINEPREFIX=$1
    stop_server
}
# Wine's last lines, each cut short: what it said of a failure, if anything.
# shellcheck disable=SC2317 # called by the EXIT trap
wine_said() {
    [ -s "$log" ] || return 0
    echo "wine's last words, in $log:"
    tail -n 15 "$log" | tr -d '\r' | cut -c 1-200 | sed 's/^/    /'
}
# shellcheck disable=SC2317 # called by the EXIT trap
ended() {
    local status=$?
    stop_server
    rm -rf "$prefix.new" "$unix/tmp"
    [ "$status" -eq 0 ] || wine_said >&2
}
trap ended EXIT
trap 'exit 143' TERM INT

# Prints which of the files every prefix has the prefix $1 lacks.
lacks() {
    local file
    for file in system32 $([ "$architecture" = x64 ] || echo syswow64); do
        file=drive_c/windows/$file/kernel32.dll
        [ -e "$1/$file" ] || { echo "$file is missing"; return; }
    done
}

# Starts a 32-bit program; where none starts, prints the cause wine gave.
starts_32_bit() {
    local seen status=0
    seen=$(timeout -k 10 "$deadline" "${fixed[@]}" "$wine64" 'C:\windows\syswow64\cmd.exe' /c echo 32-bit programs start {lock}>&- 2>&1 </dev/null) || status=$?
    seen=${seen//$'\r'/}
    grep -qx '32-bit programs start' <<<"$seen" && return 0
    seen=$(grep -m 1 -E 'err:|wine:' <<<"$seen" || tail -n 1 <<<"$seen")
    echo "${seen:-no output}, exit status $status"
    return 1
}

make_prefix() {
    use "$prefix.new"
    rm -rf "$WINEPREFIX"
    mkdir "$WINEPREFIX"
    start_server
    local why
    why=$(lacks "$WINEPREFIX")
    if [ -n "$why" ]; then
        fail "wineboot made no complete wine prefix in $WINEPREFIX: $why"
    fi
    if [ "$architecture" = x86 ] && ! why=$(starts_32_bit); then
        fail "the 32-bit wine starts no program, even in the new prefix $WINEPREFIX: $why"
    fi
    stop_server
    : >"$WINEPREFIX/$mark"
    rm -rf "$prefix"
    mv "$WINEPREFIX" "$prefix"
    use "$prefix"
    start_server
}

use "$prefix"
if [ ! -e "$prefix" ]; then
    echo "Making the wine prefix $prefix (some minutes)"
    make_prefix
elif [ ! -e "$prefix/$mark" ]; then
    echo "Making the wine prefix $prefix again: it was never finished"
    make_prefix
elif why=$(lacks "$prefix") && [ -n "$why" ]; then
    echo "Making the wine prefix $prefix again: $why"
    make_prefix
else
    start_server
    if [ "$architecture" = x86 ] && ! why=$(starts_32_bit); then
        echo "Making the wine prefix $prefix again: a 32-bit program did not start in it ($why)"
        make_prefix
    fi
fi
status=0 left=$((${EVEN_ECHO_WINE_TEST_TIMEOUT:-600} - 30 - SECONDS))
timeout -k 10 $((left > 1 ? left : 1)) "${fixed[@]}" "$@" {lock}>&- || status=$?
if [ $status -eq 124 ]; then
    echo "the test command was still running $SECONDS s after this run began, and was ended: $*" >&2
elif [ $status -ne 0 ]; then
    echo "the test command ended with exit status $status: $*" >&2
fi
exit $status
