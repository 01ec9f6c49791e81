#!/usr/bin/env bash
# Runs a test command under wine, in a wine prefix that every source tree
# and every run shares: usage: under_wine.sh PREFIX WINE64 command...
# Runs take turns on the prefix (flock), each with one wine server of its
# own for its whole command, since a client that starts while another run's
# server is shutting down loses its connection. The prefix is made by the
# first run, wherever it is first used: a 64-bit one, whose 32-bit half wine
# fills in only where 32-bit programs run.
set -euo pipefail
prefix=$1 wine64=$2
shift 2
wineserver=$(dirname "$wine64")/wineserver
mkdir -p "$prefix"
exec {lock}>"$prefix.lock"
flock "$lock"
export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=-all

# Neither the server nor any wine process may hold the lock, so that a run
# ended by force leaves it free; its server, left running, is stopped here.
quietly() { "$@" {lock}>&- >/dev/null 2>&1 </dev/null; }
stop_server() { quietly "$wineserver" --kill || true; quietly "$wineserver" --wait || true; }
stop_server
trap stop_server EXIT
trap 'exit 143' TERM INT
quietly "$wineserver" --persistent
quietly "$wine64" wineboot
"$@" {lock}>&-
