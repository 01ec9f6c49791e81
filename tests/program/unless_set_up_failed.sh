#!/bin/sh
# Runs the command given, unless the set-up case of the program's cases
# failed earlier in this run of ctest, as NOTE notes (set_up_note.cpp writes
# it): then exits with 77, a skip, saying why.
# usage: unless_set_up_failed.sh NOTE COMMAND...
note=$1
shift
# This run of ctest, the parent: its process id and its start time, the 22nd
# field of its stat (its name, the 2nd, holds no space).
if [ -r "$note" ] && [ "$(head -n 1 "$note")" = "$(awk '{ print $1, $22 }' /proc/$PPID/stat)" ]; then
    echo "not run: the set-up case failed in this run: the program does not answer as these cases expect"
    exit 77
fi
exec "$@"
