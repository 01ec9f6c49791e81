#!/usr/bin/env bash
# Runs the shell commands of the given documents as their reader would: each
# line of their ```sh blocks, in the order given, in a copy of this source
# tree, with a home of its own, so that what they install into ~/.local is
# the test's. A command that needs root (sudo), and the full test command,
# which runs this test, are not run: each says so in one line. With --list,
# prints the commands instead, one a line, and runs none.
# usage: documented_commands.sh [--list] DOCUMENT...
set -euo pipefail
source=$(cd "$(dirname "$0")/.." && pwd)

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
"$source/tests/copy_source.sh" "$source" "$work/even_echo"
cd "$work/even_echo"
export HOME=$work/home

for document; do
    commands=$(commands_of "$document")
    [ -n "$commands" ] || { echo "FAIL: $document has no commands" >&2 && exit 1; }
    while IFS= read -r command; do
        case $command in
        *sudo\ *) echo "not run, it needs root: $command" ;;
        scripts/check.sh*) echo "not run, it runs this test: $command" ;;
        *)
            start=$SECONDS
            if ! bash -euo pipefail -c "$command" >"$work/log" 2>&1 </dev/null; then
                echo "FAIL: $document: $command" >&2
                tail -n 30 "$work/log" >&2
                exit 1
            fi
            echo "ok, $((SECONDS - start)) s: $command"
            ;;
        esac
    done <<<"$commands"
done
