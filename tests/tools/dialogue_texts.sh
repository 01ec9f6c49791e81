#!/usr/bin/env bash
# The texts of the dialogue, read from dialogue_texts.h, where the tests keep
# them. usage:
#   dialogue_texts.sh NAME          prints the text NAME (prompt, closing_message)
#   dialogue_texts.sh --shown-in DOCUMENT COPIES [DOCUMENT COPIES]...
#       checks that each DOCUMENT shows every text COPIES times: an old text
#       left in one of its copies leaves the new one short
set -euo pipefail
header=$(dirname "$0")/../program/dialogue_texts.h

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
while (($#)); do
    document=$1 copies=$2
    shift 2
    # The document as a screen shows it: README.md marks a space the program
    # writes with a middle dot; a manual page escapes its hyphens.
    shown_document=$(sed -e 's/·/ /g' -e 's/\\-/-/g' "$document")
    for name in $names; do
        # As a screen shows it, without its trailing blanks.
        shown=$(text "$name")
        shown=${shown%"${shown##*[! ]}"}
        # grep finds nothing in a document left with an old text in every
        # copy: a count of 0, not a failure of the pipeline.
        found=$({ grep -oF -- "$shown" <<<"$shown_document" || true; } | wc -l)
        [ "$found" -eq "$copies" ] || {
            lines=$({ grep -nF -- "$shown" <<<"$shown_document" || true; } | cut -d: -f1 | paste -sd, -)
            echo "FAIL: $document shows the $name \"$shown\" $found times${lines:+, on lines $lines}, not $copies:" \
                "a copy left with an old text, or a copy added or dropped (then change its count in tests/CMakeLists.txt)" >&2
            status=1
        }
    done
done
[ $status -ne 0 ] || echo "ok: every copy of $(echo $names) in each document"
exit $status
