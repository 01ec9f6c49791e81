#!/usr/bin/env bash
# Runs the shell commands of the given documents as their reader would: each
# line of their ```sh blocks, in the order given, in a copy of this source
# tree, with a home of its own, so that what they install into ~/.local is
# the test's, each with no terminal (a session of its own). A command that
# needs root (sudo), and the full test command, which runs this test, are
# not run: each says so in one line. The quick start's build_and_run.sh is
# fed a line, and its output must end with the dialogue. With --list,
# prints the commands instead, one a line, and runs none.
# usage: documented_commands.sh [--list] DOCUMENT...
set -euo pipefail
source=$(cd "$(dirname "$0")/../.." && pwd)

# The commands of a document, each on one line: a line that ends in a
# backslash goes on in the next.
commands_of() {
    awk '/^```/ { inside = $0 == "```sh"; next } inside' "$source/$1" | sed -e ':join' -e '/\\$/{N;s/\\\n//;b join}'
}
if [ "${1:-}" = --list ]; then
    for document in "${@:2}"; do
        commands_of "$document"
    done
    exit
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"
"$source/tests/tools/copy_source.sh" "$source" "$work/even_echo"
cd "$work/even_echo"
export HOME=$work/home

# Runs a command as written, its output to the log; fails naming it.
run() { # usage: run DOCUMENT COMMAND [LINE]: LINE, if given, is its input
    printf %s "${3:+$3$'\n'}" >"$work/input"
    if ! setsid -w bash -euo pipefail -c "$2" <"$work/input" >"$work/log" 2>&1; then
        echo "FAIL: $1: $2" >&2
        tail -n 30 "$work/log" >&2
        exit 1
    fi
}
# The quick start's program, fed a line with no terminal, where it ends
# after the closing message: its dialogue, each text on a line of its own,
# ends the output, after the build's.
dialogue=$("$source/tests/tools/dialogue_texts.sh" prompt)$'\nb   d \n'$("$source/tests/tools/dialogue_texts.sh" closing_message)

for document; do
    commands=$(commands_of "$document")
    [ -n "$commands" ] || { echo "FAIL: $document has no commands" >&2 && exit 1; }
    while IFS= read -r command; do
        start=$SECONDS
        case $command in
        *sudo\ *) echo "not run, it needs root: $command" && continue ;;
        scripts/check.sh*) echo "not run, it runs this test: $command" && continue ;;
        scripts/build_and_run.sh)
            run "$document" "$command" "ab cd"
            [[ $(<"$work/log") == *"$dialogue" ]] || {
                echo "FAIL: $document: $command, fed \"ab cd\", did not end with the dialogue $(printf %q "$dialogue"):" >&2
                tail -n 5 "$work/log" >&2
                exit 1
            }
            ;;
        *) run "$document" "$command" ;;
        esac
        echo "ok, $((SECONDS - start)) s: $command"
    done <<<"$commands"
done
