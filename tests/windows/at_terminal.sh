#!/usr/bin/env bash
# Runs a command at a pseudo-terminal of its own and exits with its status:
# wine gives a Windows program a console only at a terminal. The terminal's
# control sequences, with which wine redraws the console, are dropped from
# the output, and so are the thousands of empty lines they leave, one kept
# for each run of them. Usage: at_terminal.sh command...
set -euo pipefail
SHELL=$BASH script -qec "stty cols 200 && exec $(printf '%q ' "$@")" /dev/null </dev/null |
    sed -e 's/\x1b\[K\x1b\[1C/ /g' -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/\r//g' | cat -s
