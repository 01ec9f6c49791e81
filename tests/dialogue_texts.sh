#!/usr/bin/env bash
# The texts of the dialogue, read from dialogue_texts.h, where the tests keep
# them. usage:
#   dialogue_texts.sh NAME                  prints the text NAME (prompt, closing_message)
#   dialogue_texts.sh --shown-in DOCUMENT...  checks that each document shows every text
set -euo pipefail
header=$(dirname "$0")/dialogue_texts.h

# usage: definitions NAME REPLACEMENT: the definitions of the texts whose name
# matches NAME, each replaced by REPLACEMENT (\1 the name, \2 the text).
definitions() { sed -n "s/^inline constexpr std::string_view \($1\) = \"\(.*\)\";\$/$2/p" "$header"; }

text() {
    local found
    found=$(definitions "$1" '\2')
    [ -n "$found" ] || { echo "FAIL: dialogue_texts.h defines no text $1" >&2 && exit 1; }
    printf '%s' "$found"
}

if [ "$1" != --shown-in ]; then
    text "$1"
    exit
fi
shift
names=$(definitions '[a-z_]*' '\1')
status=0
for document; do
    for name in $names; do
        # As a screen shows it, without its trailing blanks.
        shown=$(text "$name")
        shown=${shown%"${shown##*[! ]}"}
        grep -qF -- "$shown" "$document" || {
            echo "FAIL: $document does not show the $name \"$shown\"" >&2
            status=1
        }
    done
done
[ $status -ne 0 ] || echo "ok: $* show $(echo $names)"
exit $status
